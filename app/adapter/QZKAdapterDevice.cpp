// The adapter layer's free functions of the device operations: each checks the handle,
// its adapter and what the operation needs (mostly the connection and the record), then
// forwards to the handle's QZKWin. A failed check calls nothing and returns the
// function's fixed failure value.
#include "adapter/QZKAdapter.h"

#include "adapter/QZKAdapterHandles.h"
#include "adapter/QZKFactory.h"
#include "adapter/QZKWin.h"
#include "log/PlayerLog.h"

#include <QDebug>

using QZKAdapterHandles::AdapterOf;
using QZKAdapterHandles::Factory;
using QZKAdapterHandles::kLibraryKind;
using QZKAdapterHandles::LibrariesStarted;
using QZKAdapterHandles::NewHandle;

namespace {

// Returned by the int operations whose check fails, and also what ZeroOnSuccess gives when the
// adapter reports failure, so a caller cannot tell a refused call from a failed one.
constexpr int kDeviceCallFailed = 1;
// The values accepted for create; QZKAdapterCreateSysRecordPlay answers NULL for others, for
// example 2, without touching the handle.
constexpr int kSysCreateNew = 1;
constexpr int kSysCreateFurther = 0;
constexpr int kSysStartWithPlay = 1;
constexpr int kSysRelease = 1;
constexpr int kRecordSearchFlag = 0;

// The handle's adapter when the handle also holds a connection, else NULL.
QZKosAdapter* ConnectedAdapter(void* handle)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    // The order matters: a non-NULL adapter proves that the handle is not NULL, so reading its
    // connection field is only reached for a usable handle.
    return adapter && Factory(handle)->connection ? adapter : nullptr;
}

// Reads the field without a check, so call it only after AdapterOf or ConnectedAdapter gave an
// adapter. After AdapterOf alone the result may still be NULL.
void* ConnectionOf(void* handle)
{
    return Factory(handle)->connection;
}

// 0 when the operation reported success (non-zero), else 1.
int ZeroOnSuccess(int truth)
{
    // Turns the adapter's truth value into the layer's result: 1 becomes 0, 0 becomes 1, and a
    // negative value such as -1 also counts as success. Use it only for adapter calls that report
    // success as non-zero.
    return truth != 0 ? 0 : kDeviceCallFailed;
}

// Shared body of both connection starts; they differ only in the record type and in the adapter
// method that start calls.
template <typename Start, typename Record>
void* OpenConnectionHandle(int kind, Record* param, Start start)
{
    // The library test comes last on purpose: a NULL record or a wrong kind is refused before
    // LibrariesStarted can start anything.
    if (!param || kind != kLibraryKind || !LibrariesStarted())
        return nullptr;
    QZKFactory* handle = NewHandle();
    if (!handle)
        return nullptr;
    // The handle is the caller's even when the connection could not be started.
    handle->connection = start(handle->adapter, param);
    // A non-NULL result therefore does not prove a connection. When start gave NULL,
    // ConnectedAdapter refuses the later device operations, and the caller still has to end the
    // handle with QZKAdapterConnectionStop.
    return handle;
}

} // namespace

// ---- Connection ----

void* QZKAdapterConnectionStart(int kind, QZKNetConnectionParam* param)
{
    return OpenConnectionHandle(kind, param, [](QZKosAdapter* adapter, QZKNetConnectionParam* p) {
        return adapter->ConnectionStart(p);
    });
}

void* QZKAdapterConnectionStartEx(int kind, QZKNetConnectionParamEx* param)
{
    return OpenConnectionHandle(kind, param, [](QZKosAdapter* adapter, QZKNetConnectionParamEx* p) {
        return adapter->ConnectionStartEx(p);
    });
}

// Ends a handle for good: every copy the caller holds is dangling afterwards, because the handle
// is passed by value and cannot be cleared here.
void QZKAdapterConnectionStop(void* handle)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    if (!adapter)
        return;
    QZKFactory* factory = Factory(handle);
    // The adapter receives the address of the field inside the factory, so this has to run before
    // the delete. A handle whose connection never started skips the logout and is only deleted.
    if (factory->connection)
        adapter->ConnectionStop(&factory->connection);
    delete factory;
}

int QZKAdapterGetDevInfo(void* handle, LoginRsp* info, int size)
{
    // The size is clamped before the cast because a negative int would become a huge unsigned
    // value: -1 would turn into 4294967295 with a 32-bit unsigned, whereas here it becomes 0. The
    // info pointer is passed on as given.
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    // A negative size asks for nothing.
    return adapter ? adapter->GetDevInfo(ConnectionOf(handle), info, size < 0 ? 0u : static_cast<unsigned>(size))
                   : kDeviceCallFailed;
}

// ---- Live preview ----

_ZK_PREVIEW_* QZKAdapterStartPreview(void* handle, const QZKNetPreviewParam* param, const PlayPreviewParam* view)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    // A NULL view is refused here, while param goes to the adapter as given.
    return adapter && view ? adapter->StartPreview(ConnectionOf(handle), param, view) : nullptr;
}

void QZKAdapterStopPreview(void* handle, _ZK_PREVIEW_* context)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    if (adapter && context)
        adapter->StopPreview(ConnectionOf(handle), context);
}

// ---- Parameters, commands, remote tests, upgrade ----

int QZKAdapterPTZControl(void* handle, unsigned command, const PTZControlReq* request)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    // The adapter's result is returned unchanged, unlike the parameter queries below, which pass
    // through ZeroOnSuccess. Wrapping this one as well would swap success and failure for the
    // caller.
    return adapter && request ? adapter->PTZControl(ConnectionOf(handle), command, request) : kDeviceCallFailed;
}

int QZKAdapterQueryParam(void* handle, const VQNetQueryParamParam* param)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    // The adapter answers non-zero for success, so the result is inverted to the layer's 0 for
    // success. The query and set functions that follow keep the same pattern.
    return adapter && param ? ZeroOnSuccess(adapter->QueryParam(ConnectionOf(handle), param)) : kDeviceCallFailed;
}

int QZKAdapterQueryParamEx(void* handle, const VQNetQueryParamParamEx* param)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    return adapter && param ? ZeroOnSuccess(adapter->QueryParamEx(ConnectionOf(handle), param)) : kDeviceCallFailed;
}

int QZKAdapterQueryDefaultParam(void* handle, const VQNetQueryParamParam* param)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    return adapter && param ? ZeroOnSuccess(adapter->QueryDefaultParam(ConnectionOf(handle), param))
                            : kDeviceCallFailed;
}

int QZKAdapterQueryDefaultParamEx(void* handle, const VQNetQueryParamParamEx* param)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    return adapter && param ? ZeroOnSuccess(adapter->QueryDefaultParamEx(ConnectionOf(handle), param))
                            : kDeviceCallFailed;
}

int QZKAdapterQueryTemporaryParam(void* handle, const VQNetQueryTemporaryParamParam* param)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    return adapter && param ? ZeroOnSuccess(adapter->QueryTemporaryParam(ConnectionOf(handle), param))
                            : kDeviceCallFailed;
}

int QZKAdapterSetParam(void* handle, const VQNetSetParamParam* param)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    return adapter && param ? ZeroOnSuccess(adapter->SetParam(ConnectionOf(handle), param)) : kDeviceCallFailed;
}

int QZKAdapterSetParamEx(void* handle, const VQNetSetParamParamEx* param)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    return adapter && param ? ZeroOnSuccess(adapter->SetParamEx(ConnectionOf(handle), param)) : kDeviceCallFailed;
}

int QZKAdapterRemoteTest(void* handle, const QZKNetRemoteTestParam* param)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    // Not inverted: the adapter's own result is already what the caller gets.
    return adapter && param ? adapter->RemoteTest(ConnectionOf(handle), param) : kDeviceCallFailed;
}

void QZKAdapterRemoteTestStop(void* handle, int testType)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    if (adapter)
        adapter->RemoteTestStop(ConnectionOf(handle), testType);
}

bool QZKAdapterGetRemoteTestNotify(void* handle, void* user, QObject* receiver, int testType)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    // The receiver is required, but user may be NULL and is simply passed along.
    return adapter && receiver ? adapter->GetRemoteTestNotify(ConnectionOf(handle), user, receiver, testType)
                               : false;
}

void* QZKAdapterStartRemoteUpgrade(void* handle, const QZKNetRemoteUpgradeParam* param)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    return adapter && param ? adapter->StartRemoteUpgrade(ConnectionOf(handle), param) : nullptr;
}

void QZKAdapterStopRemoteUpgrade(void* handle, void** upgrade)
{
    // Needs only the adapter, not a connection, so an upgrade can still be stopped on a handle
    // that has none. The caller's variable is passed by address, and a NULL address is ignored.
    QZKosAdapter* adapter = AdapterOf(handle);
    if (adapter && upgrade)
        adapter->StopRemoteUpgrade(upgrade);
}

void QZKAdapterSimpleCmd(void* handle, int first, int second, void* data, int length)
{
    // Only the adapter is checked here, so the connection passed on can be NULL; data and length
    // also go through unexamined.
    QZKosAdapter* adapter = AdapterOf(handle);
    if (adapter)
        adapter->SimpleCmd(ConnectionOf(handle), first, second, data, length);
}

int QZKAdapterQueryLog(void* handle, QZKNetQueryLogParam* param)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    // The failure value is 0 here, not 1, because this function reports success as 1. The
    // adapter's result is therefore passed through without ZeroOnSuccess.
    return adapter ? adapter->QueryLog(ConnectionOf(handle), param) : 0;
}

void QZKAdapterAlarmSubscribe(void* handle, int on)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    if (adapter)
        adapter->AlarmSubscribe(ConnectionOf(handle), on);
}

// ---- Downloads ----

_ZK_DOWNLOAD_* QZKAdapterStartDownloadRecord(void* handle, const QZKNetDownloadRecordParam* param)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    return adapter && param ? adapter->StartDownloadRecord(ConnectionOf(handle), param) : nullptr;
}

_ZK_DOWNLOAD_* QZKAdapterStartDownloadRecordEx(void* handle, const QZKNetDownloadRecordParamEx* param)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    return adapter && param ? adapter->StartDownloadRecordEx(ConnectionOf(handle), param) : nullptr;
}

void QZKAdapterStopDownloadRecord(void* handle, _ZK_DOWNLOAD_* download)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    if (adapter && download)
        adapter->StopDownloadRecord(download);
}

// ---- Record search and record play ----

int QZKAdapterQueryRecord(void* handle, const QZKNetQueryRecordParam* param, int flag)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    // A flag other than 0 is refused before the adapter is called, so QZKAdapterQueryRecord with
    // flag 1 returns 1 and starts no search. The record itself is not checked here.
    if (!adapter || flag != kRecordSearchFlag)
        return kDeviceCallFailed;
    return ZeroOnSuccess(adapter->QueryRecord(ConnectionOf(handle), param));
}

_ZK_PREVIEW_* QZKAdapterStartNetRecordPlay(void* handle, QZKNetRecordPlayParam* param, const PlayPreviewParam* view)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    // Both records are handed on as given; only the handle and its connection are tested at this
    // level.
    return adapter ? adapter->StartRecordPlay(ConnectionOf(handle), param, view) : nullptr;
}

void QZKAdapterStopNetRecordPlay(void* handle, _ZK_PREVIEW_* context, int value)
{
    // Starting needs a connection, stopping does not: the context alone identifies the play, so it
    // can be stopped whenever the adapter exists.
    QZKosAdapter* adapter = AdapterOf(handle);
    if (adapter && context)
        adapter->StopRecordPlay(context, value);
}

_ZK_PREVIEW_* QZKAdapterCreateSysRecordPlay(int kind, void*& handle, QZKUserParam* param, int create)
{
    if (create == kSysCreateNew) {
        // Clearing first means that every failure below leaves the caller with NULL. The old value
        // is overwritten without being released, so do not pass in a variable that still holds a
        // live handle.
        handle = nullptr;
        if (kind != kLibraryKind || !LibrariesStarted())
            return nullptr;
        QZKFactory* made = NewHandle();
        if (!made)
            return nullptr;
        // The group is created on the new handle before the caller sees it. If that fails, the
        // handle is deleted here, since nobody else knows of it.
        _ZK_PREVIEW_* context = made->adapter->CreateSysRecordPlay(param, create);
        if (!context) {
            delete made;
            return nullptr;
        }
        // Published only now, so a non-NULL handle from this branch comes together with a non-NULL
        // context.
        handle = made;
        return context;
    }
    if (create == kSysCreateFurther) {
        // Here the handle is input only: it stays as it was whether or not the further group is
        // made, and kind is not looked at.
        QZKosAdapter* adapter = AdapterOf(handle);
        return adapter && param ? adapter->CreateSysRecordPlay(param, create) : nullptr;
    }
    return nullptr;
}

int QZKAdapterStartSysRecordPlay(void* handle, _ZK_PREVIEW_* context, int withPlay)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    // A play instance is demanded only when withPlay is 1. With withPlay 0 a context lacking one
    // still reaches the adapter.
    if (!adapter || !context || (withPlay == kSysStartWithPlay && !context->playInstance))
        return kDeviceCallFailed;
    return adapter->StartSysRecordPlay(ConnectionOf(handle), context, withPlay);
}

void QZKAdapterStopSysRecordPlay(void* handle, _ZK_PREVIEW_* context, int value)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    // Stopping needs an instance whatever value is, so a group without one is left untouched.
    if (adapter && context && context->playInstance)
        adapter->StopSysRecordPlay(context, value);
}

int QZKAdapterDestroySysRecordPlay(void*& handle, _ZK_PREVIEW_* context, int release)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    if (!adapter)
        return kDeviceCallFailed;
    // Runs before the handle is deleted because it works through the adapter found by that handle.
    // A NULL context skips it and yields 1.
    const int result = context ? adapter->DestroySysRecordPlay(context, release) : kDeviceCallFailed;
    // The release does not depend on result: with release 1 the handle is deleted even when 1 is
    // returned, so the caller must not use it again. The reference parameter lets its variable be
    // set to NULL.
    if (release == kSysRelease) {
        delete Factory(handle);
        handle = nullptr;
    }
    return result;
}

void QZKAdapterReposRecordData(void* handle, _ZK_PREVIEW_* context, const ReposRecordDataReq* request)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    if (adapter && context && context->playInstance)
        adapter->ReposRecordData(context, request);
}

void QZKAdapterReqRecordPlayCtrol(void* handle, _ZK_PREVIEW_* context, int subType)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    // Tested before the log line, so only commands that are really forwarded are logged.
    if (!adapter || !context || !context->playInstance)
        return;
    qCDebug(vqPlayerLog) << "nMsgSubtype" << subType;
    adapter->ReqRecordPlayCtrol(context, subType);
}

// ---- Talk ----

_ZK_DUALTALk_* QZKAdapterStartDualtalk(void* handle, QZKUserParam* param)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    return adapter ? adapter->StartDualtalk(ConnectionOf(handle), param) : nullptr;
}

void QZKAdapterStopDualtalk(void* handle, _ZK_DUALTALk_* talk)
{
    QZKosAdapter* adapter = ConnectedAdapter(handle);
    // The connection is needed for stopping too, so talks have to be stopped before
    // QZKAdapterConnectionStop deletes the handle.
    if (adapter && talk)
        adapter->StopDualtalk(ConnectionOf(handle), talk);
}

// ---- Without a handle ----

int QZKAdapterSetEncription(int kind, bool on)
{
    // The kind is compared first, so a wrong kind never starts the libraries.
    if (kind != kLibraryKind || !LibrariesStarted())
        return kDeviceCallFailed;
    QZKWin::SetEncription(on);
    // Says that the switch was handed on; no result of SetEncription is looked at.
    return 0;
}

void* QZKAdapterStartGetIpAndPortFromID(QZKIDConnectionParam* param)
{
    // Forwarded without starting the libraries; the checks on the record are left to QZKWin.
    return QZKWin::GetIpAndPortFromIDStart(param);
}

void QZKAdapterStoptGetIpAndPortFromID(void* lookup)
{
    QZKWin::GetIpAndPortFromIDStop(lookup);
}

bool QZKAdapterSetNewDevInfo(const _NewNetMDevInfoReq_* request)
{
    return QZKWin::SetNewDevInfo(request);
}

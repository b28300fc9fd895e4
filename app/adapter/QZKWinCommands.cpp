// Requests of a QZKWin over its connection: snapshot on the device, pan-tilt-zoom,
// parameters, plain commands, remote tests, firmware upgrade, record search and log
// query. The network library's own records pass through untouched.
#include "adapter/QZKWin.h"

#include "adapter/QZKDeviceCalls.h"
#include "adapter/QZKNetCallbacks.h"
#include "adapter/QZKNetResult.h"

#include <QMutexLocker>

#include <cstring>
#include <new>

namespace {

// Default parameters are asked for with this main code.
constexpr int kDefaultParamMainCode = 217;

QZKDeviceCalls& Net()
{
    return QZKDeviceLibrary::Calls();
}

// The libraries take these records as writable (a reply may fill parts of them); the
// adapter hands the caller's record on as it is.
template <typename Record>
Record* PassedThrough(const Record* record)
{
    return const_cast<Record*>(record);
}

int TruthOf(int result)
{
    return QZKNetSucceeded(result) ? 1 : 0;
}

} // namespace

int QZKWin::NetCapture(void* connection, const QZKNetDevCaptureParam* param)
{
    if (!param)
        return 0;
    QZKNetDevCaptureParam copy;
    std::memcpy(&copy, param, sizeof copy);
    return TruthOf(Net().capture(connection, &copy));
}

int QZKWin::PTZControl(void* connection, unsigned command, const PTZControlReq* request)
{
    return QZKNetSucceeded(Net().ptzControl(connection, static_cast<int>(command), PassedThrough(request))) ? 0 : 1;
}

int QZKWin::QueryParam(void* connection, const VQNetQueryParamParam* param)
{
    return TruthOf(Net().queryParam(connection, PassedThrough(param)));
}

int QZKWin::QueryParamEx(void* connection, const VQNetQueryParamParamEx* param)
{
    return TruthOf(Net().queryParamEx(connection, PassedThrough(param)));
}

int QZKWin::QueryDefaultParam(void* connection, const VQNetQueryParamParam* param)
{
    return TruthOf(Net().queryDefaultParam(connection, PassedThrough(param), kDefaultParamMainCode));
}

int QZKWin::QueryDefaultParamEx(void* connection, const VQNetQueryParamParamEx* param)
{
    return TruthOf(Net().queryDefaultParamEx(connection, PassedThrough(param), kDefaultParamMainCode));
}

int QZKWin::QueryTemporaryParam(void* connection, const VQNetQueryTemporaryParamParam* param)
{
    return TruthOf(Net().queryTemporaryParam(connection, PassedThrough(param)));
}

int QZKWin::SetParam(void* connection, const VQNetSetParamParam* param)
{
    return TruthOf(Net().setParam(connection, param));
}

int QZKWin::SetParamEx(void* connection, const VQNetSetParamParamEx* param)
{
    return TruthOf(Net().setParamEx(connection, param));
}

int QZKWin::SimpleCmd(void* connection, int first, int second, void* data, int)
{
    // The block carries its own length in its first 32 bits; the command record of the
    // network library has no field for the caller's length.
    VQNetSimpleCmdParam command;
    std::memset(&command, 0, sizeof command);
    command.main_code = second;
    command.sub_code = static_cast<uint16_t>(first);
    command.block = data;
    return Net().simpleCmd(connection, &command);
}

// ---- Remote tests ----

int QZKWin::RemoteTest(void* connection, const QZKNetRemoteTestParam* param)
{
    if (!param)
        return 1;
    VQNetRemoteTestParam request;
    std::memset(&request, 0, sizeof request);
    request.code = param->type;
    request.data = param->data;
    request.length = static_cast<uint32_t>(param->length);
    static_assert(sizeof request.reserved20 == sizeof param->extra, "the second value fills bytes 20 to 23");
    std::memcpy(request.reserved20, &param->extra, sizeof param->extra);
    request.callback = &RemoteTestCallback;
    request.user_data = this;
    ArmRemoteTest(param->type, param->receiver, param->user);
    return QZKNetSucceeded(Net().remoteTest(connection, &request)) ? 0 : 1;
}

bool QZKWin::GetRemoteTestNotify(void*, void* user, QObject* receiver, int testType)
{
    QMutexLocker lock(&m_mutex);
    auto entry = m_remoteTests.find(testType);
    if (entry == m_remoteTests.end() || entry->first || entry->second)
        return false;
    *entry = qMakePair(receiver, user);
    return true;
}

void QZKWin::RemoteTestStop(void*, int testType)
{
    QMutexLocker lock(&m_mutex);
    auto entry = m_remoteTests.find(testType);
    if (entry != m_remoteTests.end())
        *entry = qMakePair(static_cast<QObject*>(nullptr), static_cast<void*>(nullptr));
}

// ---- Upgrade ----

void* QZKWin::StartRemoteUpgrade(void* connection, const QZKNetRemoteUpgradeParam* param)
{
    if (!param)
        return nullptr;
    VQNetRemoteUpgradeParam request;
    std::memset(&request, 0, sizeof request);
    request.path = param->source;
    request.callback = &RemoteUpgradeCallback;
    request.user_data = this;
    request.kind = param->kind;
    // The upgrade reports from its first moment on: its window is set before it starts.
    SetUpgradeTarget(param->receiver, param->user);
    return Net().startRemoteUpgrade(connection, &request);
}

void QZKWin::StopRemoteUpgrade(void** upgrade)
{
    Net().stopRemoteUpgrade(upgrade);
}

// ---- Record search and logs ----

int QZKWin::QueryRecord(void* connection, const QZKNetQueryRecordParam* param)
{
    if (!param)
        return 0;
    auto* query = new (std::nothrow) QZKRecordQuery{param->receiver, param->user};
    if (!query)
        return 0;
    // Kept until the connection stops: the library may report to it until then.
    m_queries.append(query);
    VQNetQueryRecordParam request;
    std::memset(&request, 0, sizeof request);
    request.type = static_cast<uint32_t>(param->type);
    static_assert(sizeof request.search == sizeof param->search, "the search block is passed on whole");
    std::memcpy(request.search, param->search, sizeof request.search);
    // Record details (56 bytes) and day outlines (12 bytes) both arrive through the
    // record callback, in the size of their kind.
    request.record_callback = &QueryRecordCallback;
    request.user_data = query;
    return TruthOf(Net().queryRecord(connection, &request));
}

int QZKWin::QueryLog(void* connection, QZKNetQueryLogParam* param)
{
    if (!param)
        return 0;
    VQNetQueryLogParam request;
    std::memset(&request, 0, sizeof request);
    request.query = param->query;
    request.user_data = param->receiver;
    request.callback = &ZKNetQueryLogCallbackFun;
    return TruthOf(Net().queryLog(connection, &request));
}

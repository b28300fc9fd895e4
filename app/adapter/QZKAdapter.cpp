/*
 * Exposes the playback adapter as plain functions on opaque handles, and device search as one
 * process-wide operation. The two start functions build a handle around an adapter and a play
 * context; the stop function closes the context and deletes the handle. In between, operations
 * resolve the handle with AdapterOf, answer a null adapter with a fixed fallback and otherwise
 * forward their arguments, mostly with a play value that must not be 0. That fallback is 1, 0 or
 * -1 depending on the function, so callers cannot test all results alike.
 */
#include "adapter/QZKAdapter.h"

#include "adapter/QZKAdapterHandles.h"
#include "adapter/QZKFactory.h"
#include "adapter/QZKLibraryStart.h"
#include "adapter/QZKWin.h"

#include <cstring>

using QZKAdapterHandles::AdapterOf;
using QZKAdapterHandles::Factory;
using QZKAdapterHandles::kLibraryKind;
using QZKAdapterHandles::LibrariesStarted;
using QZKAdapterHandles::NewHandle;

namespace {

constexpr int kHardwareDecoderLimit = 16;
constexpr int kCaptureOnDevice = 0;
constexpr int kCaptureOfLocalPlay = 1;
constexpr int kFailed = 1;

// Neither call names a play, so the request is not tied to the one about to start. The structure
// is zeroed first so that the fields not set here are 0 and not indeterminate.
void AskForHardwareDecoding()
{
    VQPlaySetMaxHardwareDecodeNumber(kHardwareDecoderLimit);
    VQPlayRegisterPlayInfoParam info;
    std::memset(&info, 0, sizeof info);
    info.hardwareDecode = true;
    VQPlayRegisterPlayInfo(&info);
}

} // namespace

// ---- Libraries and handles ----

int QZKAdapterInit()
{
    // Nothing is started here; the functions that take a kind check LibrariesStarted() themselves.
    return 0;
}

void QZKAdapterRelease()
{
    // Each library is released when it was started, also after a start that failed
    // half-way.
    QZKWin::ReleaseLib();
}

// The one running device search, or null when there is none. It has no lock of its own, so start
// and stop calls must not overlap.
void* g_ZKsearch = nullptr;

// A second start during a search is refused with 1 and leaves the running search untouched.
int QZKAdapterSearchDev(int kind, const QZKUserParam* param)
{
    if (kind != kLibraryKind || !LibrariesStarted() || g_ZKsearch)
        return kFailed;
    g_ZKsearch = QZKWin::SearchDev(param);
    return 0;
}

// Stopping with no search running still succeeds. The pointer is cleared after the stop, so the
// next start is accepted and a repeated stop does not pass the old search on again.
int QZKAdapterStopSearch(int kind)
{
    if (kind != kLibraryKind || !LibrariesStarted())
        return kFailed;
    if (g_ZKsearch) {
        QZKWin::SearchDevStop(g_ZKsearch);
        g_ZKsearch = nullptr;
    }
    return 0;
}

void* QZKAdapterStartLocalPlayHandle(int kind, PlayPreviewParam* preview, QZKLocalRecordPlayParam* file)
{
    if (kind != kLibraryKind || !LibrariesStarted() || !preview || !file)
        return nullptr;
    QZKFactory* handle = NewHandle();
    if (!handle)
        return nullptr;
    // The adapter is used without a test, so a non-null result of NewHandle must already carry
    // one. A failed start deletes the handle: the caller gets either null or a handle with a
    // context, which the stop function requires.
    handle->context = handle->adapter->StartLocalPlayHandle(preview, file);
    if (!handle->context) {
        delete handle;
        return nullptr;
    }
    return handle;
}

void* QZKAdapterStartLocalFileListPlay(int kind, PlayPreviewParam* preview, QZKLocalRecordPlayFileListParam* list,
                                       bool* passwordNeeded, bool hardwareDecode)
{
    if (kind != kLibraryKind || !LibrariesStarted() || !preview || !list)
        return nullptr;
    QZKFactory* handle = NewHandle();
    if (!handle)
        return nullptr;
    // Has to come before the play is started. Passing false makes no request, but it does not
    // withdraw one made by an earlier call.
    if (hardwareDecode)
        AskForHardwareDecoding();
    handle->context = handle->adapter->StartLocalFileListPlay(preview, list, passwordNeeded);
    if (!handle->context) {
        delete handle;
        return nullptr;
    }
    return handle;
}

// Ends a handle from either start function. The context is closed through the adapter, so the
// delete must come last, and the caller's pointer is invalid from then on. A handle without a
// context is neither stopped nor deleted.
void QZKAdapterStopLocalPlayHandle(void* handle)
{
    QZKFactory* factory = Factory(handle);
    if (!factory || !factory->adapter || !factory->context)
        return;
    factory->adapter->StopLocalPlayHandle(factory->context);
    factory->context = nullptr;
    delete factory;
}

// ---- Play operations ----

int QZKAdapterCapture(void* handle, const QZKNetDevCaptureParam* param, int where, unsigned long play)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    if (!adapter)
        return 1;
    // Local capture hands back the adapter's own result unchanged, unlike the device capture
    // below.
    if (where == kCaptureOfLocalPlay)
        return adapter->LocalCapture(play, param);
    // AdapterOf has already accepted the handle, and the untested Factory(handle) relies on that.
    void* connection = Factory(handle)->connection;
    // NetCapture signals success with a nonzero value and this function with 0, so its 1 becomes 0
    // and its 0 becomes 1. A missing connection or another value of where falls through to 1.
    if (where == kCaptureOnDevice && connection)
        return adapter->NetCapture(connection, param) != 0 ? 0 : 1;
    return 1;
}

// The parameter is required here and play is forwarded untested; SwitchRecordFile does the
// reverse.
int QZKAdapterStartlocalrecord(void* handle, unsigned long play, const ZKLocalRecordParam* param)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && param ? adapter->Startlocalrecord(play, param) : 1;
}

int QZKAdapterStartlocalrecordEx(void* handle, unsigned long play, const ZKLocalRecordParamEx* param)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && param ? adapter->StartlocalrecordEx(play, param, Factory(handle)->connection) : 1;
}

// On refusal begin and end keep the caller's values, so the result must be checked before they are
// read.
int QZKAdapterStoplocalrecord(void* handle, unsigned long play, unsigned long long& begin, unsigned long long& end,
                              int a, int b)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->Stoplocalrecord(play, begin, end, a, b) : 1;
}

int QZKAdapterSwitchRecordFile(void* handle, unsigned long play, const ZKLocalRecordParam* param)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->SwitchRecordFile(play, param) : 1;
}

// A refusal gives 0, which the caller cannot tell from a played time of 0.
unsigned long long QZKAdapterGetCurPlayedTime(void* handle, unsigned long play, int a, int b)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->GetCurPlayedTime(Factory(handle)->connection, play, a, b) : 0;
}

// The play travels inside param, so playInstance takes the place of the usual play test. Refusal
// is 0 here and in the stop function, where the record functions give 1.
int QZKAdapterPlayConvertFileStart(void* handle, QZKConvertParam* param)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && param && param->playInstance ? adapter->PlayConvertFileStart(param) : 0;
}

int QZKAdapterPlayConvertFileStop(void* handle, unsigned long play)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->PlayConvertFileStop(play) : 0;
}

int QZKAdapterSetPlayMode(void* handle, unsigned long play, int mode, int a, int b, int frameInterval)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->SetPlayMode(play, mode, a, b, frameInterval) : 1;
}

// The only function here whose refusal is negative.
int QZKAdapterGetPlayMode(void* handle, unsigned long play, int a, int b)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->GetPlayMode(play, a, b) : -1;
}

int QZKAdapterPlayRePaint(void* handle, unsigned long play)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->PlayRePaint(play) : 0;
}

int QZKAdapterPlayNSynchroRePaint(void* handle, unsigned long play)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->PlayNSynchroRePaint(play) : 0;
}

// The callback, its user value and the widget are forwarded as given; only the handle and play are
// tested.
int QZKAdapterPlayRegisterDrawFun(void* handle, unsigned long play, VQPlayDrawCallback draw, void* user,
                                  void* widget)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->PlayRegisterDrawFun(play, draw, user, widget) : 1;
}

int QZKAdapterPlayOpenSound(void* handle, unsigned long play, int a, int b)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->PlayOpenSound(play, a, b) : 1;
}

int QZKAdapterPlayCloseSound(void* handle, unsigned long play, int a, int b)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->PlayCloseSound(play, a, b) : 1;
}

int QZKAdapterSetPlayVolume(void* handle, unsigned long play, int volume, int a, int b)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->SetPlayVolume(play, volume, a, b) : 1;
}

// A refused query reads as volume 0, while the setter refuses with 1, so this result alone does
// not show whether the handle was usable.
int QZKAdapterGetPlayVolume(void* handle, unsigned long play, int a, int b)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->GetPlayVolume(play, a, b) : 0;
}

int QZKAdapterPlaySetMute(void* handle, unsigned long play, int mute, int a, int b)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->PlaySetMute(play, mute, a, b) : 1;
}

int QZKAdapterPlayGetMute(void* handle, unsigned long play, int a, int b)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->PlayGetMute(play, a, b) : 0;
}

// The microphone functions address the adapter and not a play, so the handle is their only
// precondition.
int QZKAdapterSetMicPlayVolume(void* handle, int volume)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter ? adapter->SetMicPlayVolume(volume) : 1;
}

int QZKAdapterGetMicPlayVolume(void* handle)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter ? adapter->GetMicPlayVolume() : 0;
}

int QZKAdapterSetMicMute(void* handle, int mute)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter ? adapter->SetMicMute(mute) : 1;
}

int QZKAdapterGetMicMute(void* handle)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter ? adapter->GetMicMute() : 0;
}

int QZKAdapterGetPlayTimeRange(void* handle, unsigned long play, unsigned long long& begin, unsigned long long& end)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->GetPlayTimeRange(play, begin, end) : 1;
}

int QZKAdapterSetPlayTimePos(void* handle, unsigned long play, unsigned long long time)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->SetPlayTimePos(play, time) : 1;
}

int QZKAdapterSetPlayTimePosEx(void* handle, unsigned long play, unsigned long long time)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->SetPlayTimePosEx(play, time) : 1;
}

// The unnamed last argument is ignored: the adapter gets 0 whatever the caller passes.
// GetImageInfo does the same.
int QZKAdapterSetViewArea(void* handle, unsigned long play, tagMYRECT& rect, int width, int height, int)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->SetViewArea(play, rect, width, height, 0) : 1;
}

int QZKAdapterGetImageInfo(void* handle, unsigned long play, int& width, int& height, int& bitsPerPixel, int)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->GetImageInfo(play, width, height, bitsPerPixel, 0) : 1;
}

int QZKAdapterGetPosImageData(void* handle, unsigned long play, unsigned long long time,
                              ImageHandle* (*allocate)(int, int, void*), void* user, int last)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->GetPosImageData(play, time, allocate, user, last) : 1;
}

// 0 means that the mode was handed to the adapter; the call's own outcome is not passed back.
int QZKAdapterVideoDisplayscale(void* handle, unsigned long play, int mode)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    if (!adapter || !play)
        return 1;
    adapter->VideoDisplayscale(play, mode);
    return 0;
}

int QZKAdapterSetOsdString(void* handle, unsigned long play, int index, __osd_info_t* info)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->SetOsdString(play, index, info) : 1;
}

int QZKAdapterRemoveOsdstring(void* handle, unsigned long play, int index)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    return adapter && play ? adapter->RemoveOsdstring(play, index) : 1;
}

// There is no result to signal a refusal: with an unusable handle the structure simply stays as
// the caller filled it.
void QZKAdapterGetFileInfo(void* handle, VQPlayGetFileInfoParam* param)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    if (adapter && param)
        adapter->GetFileInfo(param);
}

// play is not tested here, so 0 reaches the adapter, whereas VideoDisplayscale refuses it.
void QZKAdapterChangeRenderProportion(void* handle, unsigned long play, int mode)
{
    QZKosAdapter* adapter = AdapterOf(handle);
    if (adapter)
        adapter->changeRenderProportion(play, mode);
}

// ---- Without a handle ----

int QZKAdapterCreatePicbylocalFile(ZKLocalRecordParamEx* param)
{
    return QZKWin::CreatePicbylocalFile(param);
}

// Always answers 1: the arguments are unnamed, no file is touched and the callback is never
// called.
int QZKAdapterPlay264ToAviStart(unsigned long, char*, char*, void*, int (*)(int, void*))
{
    return 1;
}

int QZKAdapterPlay264ToAviStop(unsigned long)
{
    return 1;
}

int QZKAdapterShowWaterMark(unsigned long)
{
    return 1;
}

void QZKAdapterUseWaterMarkDecorder(int)
{
}

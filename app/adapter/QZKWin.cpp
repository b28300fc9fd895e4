/*
 * Drives local playback by passing validated caller records to the play library and handing its
 * result codes back. An open creates a context around a new play instance, opens the file or list
 * on it and, when a window is given, binds callbacks and flags to it. The caller gets both the
 * context, which StopLocalPlayHandle takes and frees, and the instance written into its record.
 * The position, sound, recording and view calls work on such an instance, passed as an integer and
 * turned back into a handle.
 */
#include "adapter/QZKWin.h"

#include "adapter/QZKFileCheck.h"
#include "adapter/QZKLibraryStart.h"
#include "adapter/QZKLivePlays.h"
#include "adapter/QZKNativeView.h"
#include "adapter/QZKPlayCallbacks.h"
#include "adapter/QZKViewArea.h"
#include "log/PlayerLog.h"

#include <QDebug>
#include <QObject>
#include <QWidget>

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Open result that the list open reports to its caller through passwordNeeded.
constexpr int kOpenPasswordProblem = -4;
constexpr int kPlayFailed = -1;
constexpr int kAdapterFailed = 1;

VQPlayHandle Handle(unsigned long play)
{
    return reinterpret_cast<VQPlayHandle>(play);
}

// Expects a non-null list, which the caller checks first. A single entry failing QZKUsableEntry
// refuses the whole list, so no partial list reaches the library.
bool ListUsable(const QZKLocalRecordPlayFileListParam* list)
{
    if (!list->entries || list->count <= 0)
        return false;
    for (int i = 0; i < list->count; ++i) {
        if (!QZKUsableEntry(list->entries[i]))
            return false;
    }
    return true;
}

// Returns null when memory runs out. The zero fill matters for contexts opened without a window:
// their flags and serial stay 0, and StopLocalPlayHandle reads both.
_ZK_PREVIEW_* NewContext()
{
    auto* context = new (std::nothrow) _ZK_PREVIEW_;
    if (context)
        std::memset(context, 0, sizeof *context);
    return context;
}

} // namespace

int QZKWin::InitLib()
{
    return QZKLibraryStart::Start();
}

void QZKWin::ReleaseLib()
{
    QZKLibraryStart::Release();
}

// Uses a temporary instance that exists just for this call and is destroyed whether or not the
// picture was made. Returns 1 when the names are refused or no instance can be created, otherwise
// the library's own result.
int QZKWin::CreatePicbylocalFile(ZKLocalRecordParamEx* param)
{
    if (!param || !QZKUsablePath(param->targetPath, sizeof param->targetPath) ||
        !QZKFieldTerminated(param->secondName, sizeof param->secondName))
        return kAdapterFailed;
    VQFILE_INFOEx info;
    // Both pointers refer into the caller's record, so param must outlive the library call below.
    info.recordFile = param->targetPath;
    info.pictureFile = param->secondName;
    VQPlayHandle instance = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
    if (!instance)
        return kAdapterFailed;
    const int result = VQPlayCreatePicbylocalFile(instance, &info);
    VQPlayDestroyPlayInstance(instance);
    return result;
}

// ---- Opening and closing ----

void QZKWin::BindToWindow(_ZK_PREVIEW_* context, PlayPreviewParam* preview, QObject* receiver, void* user)
{
    VQPlayHandle play = context->playInstance;
    void* view = QZKNativeView(preview->window);
    VQPlaySetPlayWnd(play, view);
    // The context is filled before it is registered as callback data below, so a callback arriving
    // at once finds its receiver, user and serial in place.
    context->receiver = receiver;
    context->user = user;
    // Kept for StopLocalPlayHandle, which reads the start flag again to decide whether the play
    // has to be stopped.
    context->flags = preview->flags;
    context->owner = nullptr;
    // The serial marks this play as live until StopLocalPlayHandle retires it.
    context->serial = QZKLivePlays::Register();
    VQPlaySetCallbackMessageEx(play, &playbackInfo, context);
    // The image callbacks get the receiver and user directly, unlike the message callback above,
    // which gets the whole context.
    QZKImageCallbackRecord images{&ImageSizeCallback, &ImageEvent, preview->flags, user, receiver};
    VQPlayImageCallback(play, &images, view);
    // Playing starts after both callbacks are registered, so that early messages and image sizes
    // are not missed.
    if (preview->flags & kZKPlayStartAtOnce)
        VQPlayStartPlay(play);
    // Joining needs both the flag and a non-zero group; either one alone leaves the play on its
    // own.
    if ((preview->flags & kZKPlayJoinSyncGroup) && preview->syncGroup)
        VQPlayAddSyncPlayInstance(preview->syncGroup, play);
}

// passwordNeeded is written just when the list is unusable or the open fails. On success, a null
// list, or a failed context or instance it keeps the caller's value, so set it to false
// beforehand.
_ZK_PREVIEW_* QZKWin::StartLocalFileListPlay(PlayPreviewParam* preview, QZKLocalRecordPlayFileListParam* list,
                                             bool* passwordNeeded)
{
    if (!list)
        return nullptr;
    if (!ListUsable(list)) {
        if (passwordNeeded)
            *passwordNeeded = false;
        return nullptr;
    }
    _ZK_PREVIEW_* context = NewContext();
    if (!context)
        return nullptr;
    context->playInstance = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
    if (!context->playInstance) {
        delete context;
        return nullptr;
    }
    VQPlayNewOpenPlayFileListExParamV1 record;
    std::memset(&record, 0, sizeof record);
    record.entries = list->entries;
    record.count = list->count;
    const int opened = VQPlayNewOpenPlayFileListExV1(context->playInstance, &record);
    qCDebug(vqPlayerLog) << "ZKPlayNewOpenPlayFileListExV1 ret = " << opened;
    if (opened != 0) {
        // An open result of -4 gives true; another failure such as -1 gives false.
        if (passwordNeeded)
            *passwordNeeded = opened == kOpenPasswordProblem;
        VQPlayDestroyPlayInstance(context->playInstance);
        delete context;
        return nullptr;
    }
    // Without a window the context is still returned, but no callbacks are registered, nothing is
    // started and no group is joined.
    if (preview && preview->window)
        BindToWindow(context, preview, list->receiver, list->user);
    // Hands the instance to the caller for the calls that take a play handle. The context still
    // owns it, so it becomes invalid once StopLocalPlayHandle runs.
    list->playInstance = context->playInstance;
    return context;
}

_ZK_PREVIEW_* QZKWin::StartLocalPlayHandle(PlayPreviewParam* preview, QZKLocalRecordPlayParam* file)
{
    if (!file || !QZKUsablePath(file->path, sizeof file->path))
        return nullptr;
    _ZK_PREVIEW_* context = NewContext();
    if (!context)
        return nullptr;
    context->playInstance = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
    if (!context->playInstance) {
        delete context;
        return nullptr;
    }
    // A failed open must undo both earlier steps, instance first, because the context holds the
    // handle needed to destroy it.
    if (VQPlayOpenPlayFile(context->playInstance, file->path) != 0) {
        VQPlayDestroyPlayInstance(context->playInstance);
        delete context;
        return nullptr;
    }
    if (preview && preview->window)
        BindToWindow(context, preview, file->receiver, file->user);
    file->playInstance = context->playInstance;
    return context;
}

// Accepts null. The context and its instance are gone afterwards, so neither may be used again.
void QZKWin::StopLocalPlayHandle(_ZK_PREVIEW_* context)
{
    if (!context)
        return;
    // Retired first: whatever the play still reports while it stops is not delivered.
    QZKLivePlays::Retire(context->serial);
    // Flags are set while binding to a window, so a context opened without one skips this stop and
    // goes straight to closing.
    if (context->flags & kZKPlayStartAtOnce)
        VQPlayStopPlay(context->playInstance);
    VQPlayClosePlayFile(context->playInstance);
    VQPlayDestroyPlayInstance(context->playInstance);
    // Freed last: the steps above read the instance from it, and it was registered as the message
    // callback's data.
    delete context;
}

// ---- Position and time ----

int QZKWin::GetPlayTimeRange(unsigned long play, unsigned long long& begin, unsigned long long& end)
{
    // The library fills uint64_t values, which on some platforms is a different type from unsigned
    // long long, so the references cannot be passed directly. Both outputs are overwritten even on
    // failure, with 0 unless the library wrote something.
    uint64_t first = 0;
    uint64_t last = 0;
    const int result = VQPlayGetPlayFileTimeRange(Handle(play), &first, &last);
    begin = first;
    end = last;
    return result;
}

int QZKWin::SetPlayTimePos(unsigned long play, unsigned long long time)
{
    return VQPlaySetCurPlayedTime(Handle(play), time);
}

int QZKWin::SetPlayTimePosEx(unsigned long play, unsigned long long time)
{
    return VQPlaySetCurPlayedTimeEX(Handle(play), time);
}

unsigned long long QZKWin::GetCurPlayedTime(void*, unsigned long play, int, int)
{
    return VQPlayGetCurPlayedTime(Handle(play));
}

// ---- Play modes and repaint ----

int QZKWin::SetPlayMode(unsigned long play, int mode, int, int, int frameInterval)
{
    qCDebug(vqPlayerLog) << "nIFrameInterval" << frameInterval;
    return VQPlaySetPlayMode(Handle(play), mode);
}

int QZKWin::GetPlayMode(unsigned long play, int, int)
{
    return VQPlayGetPlayMode(Handle(play));
}

int QZKWin::PlayRePaint(unsigned long play)
{
    // Keeps the low byte of the answer as a signed value, so 0xFF comes back as -1.
    return static_cast<signed char>(VQPlayRePaint(Handle(play)));
}

int QZKWin::PlayNSynchroRePaint(unsigned long play)
{
    return static_cast<signed char>(VQPlayNSynchroRePaint(Handle(play)));
}

int QZKWin::PlayRegisterDrawFun(unsigned long play, VQPlayDrawCallback draw, void* user, void* widget)
{
    if (!widget)
        return kAdapterFailed;
    // The cast is valid only if the void pointer was made from a QWidget*; one made from a
    // QObject* could point to the wrong address.
    return VQPlayRegisterDrawFun_s(Handle(play), draw, user, QZKNativeView(static_cast<QWidget*>(widget)));
}

// ---- Sound ----

int QZKWin::PlayOpenSound(unsigned long play, int, int)
{
    return VQPlayOpenSound(Handle(play));
}

int QZKWin::PlayCloseSound(unsigned long play, int, int)
{
    return VQPlayCloseSound(Handle(play));
}

int QZKWin::SetPlayVolume(unsigned long play, int volume, int, int)
{
    return VQPlaySetPlayVolume_s(Handle(play), volume);
}

int QZKWin::GetPlayVolume(unsigned long play, int, int)
{
    return VQPlayGetPlayVolume_s(Handle(play));
}

int QZKWin::PlaySetMute(unsigned long play, int mute, int, int)
{
    // The value is narrowed to 8 bits: 1 stays 1, but 256 would arrive as 0. Pass 0 or 1.
    return VQPlaySetMute_s(Handle(play), static_cast<signed char>(mute));
}

int QZKWin::PlayGetMute(unsigned long play, int, int)
{
    return static_cast<signed char>(VQPlayGetMute_s(Handle(play)));
}

int QZKWin::SetMicPlayVolume(int volume)
{
    return VQPlaySetMicPlayVolume(volume);
}

int QZKWin::GetMicPlayVolume()
{
    return VQPlayGetMicPlayVolume();
}

int QZKWin::SetMicMute(int mute)
{
    return VQPlaySetMicMute(static_cast<signed char>(mute));
}

int QZKWin::GetMicMute()
{
    return VQPlayGetMicMute();
}

// ---- Snapshot, recording, conversion ----

int QZKWin::LocalCapture(unsigned long play, const QZKNetDevCaptureParam* param)
{
    if (!param || !QZKFieldTerminated(param->path, sizeof param->path))
        return kPlayFailed;
    return VQPlayCapturePicture(Handle(play), param->path);
}

int QZKWin::Startlocalrecord(unsigned long play, const ZKLocalRecordParam* param)
{
    if (!param || !QZKFieldTerminated(param->path, sizeof param->path))
        return kPlayFailed;
    return VQPlayStartlocalrecord(Handle(play), param->path, param->kind, 0);
}

// Refuses with -1 unless both names are terminated within their fields. Of the caller's values,
// the first and the fourth are passed on; the connection is not used.
int QZKWin::StartlocalrecordEx(unsigned long play, const ZKLocalRecordParamEx* param, void*)
{
    if (!param || !QZKFieldTerminated(param->targetPath, sizeof param->targetPath) ||
        !QZKFieldTerminated(param->secondName, sizeof param->secondName))
        return kPlayFailed;
    VQFILE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.path = param->targetPath;
    info.pictureTemplate = param->secondName;
    info.option = param->values[0];
    info.reserved1 = param->values[3];
    return VQPlayStartlocalrecordFile(Handle(play), &info);
}

int QZKWin::Stoplocalrecord(unsigned long play, unsigned long long& begin, unsigned long long& end, int, int)
{
    // Same pattern as GetPlayTimeRange: begin and end are replaced whatever the result, so check
    // the result before using them.
    uint64_t first = 0;
    uint64_t last = 0;
    const int result = VQPlayStoplocalrecord(Handle(play), &first, &last);
    begin = first;
    end = last;
    return result;
}

int QZKWin::SwitchRecordFile(unsigned long play, const ZKLocalRecordParam* param)
{
    if (!param || !QZKFieldTerminated(param->path, sizeof param->path))
        return kPlayFailed;
    return VQPlaySwitchRecordFile(Handle(play), param->path, param->kind, 0);
}

// The instance comes from the record itself rather than from a play argument. The source must pass
// the path check, while the target just has to be terminated.
int QZKWin::PlayConvertFileStart(QZKConvertParam* param)
{
    if (!param || !QZKUsablePath(param->source, sizeof param->source) ||
        !QZKFieldTerminated(param->target, sizeof param->target))
        return kPlayFailed;
    return VQPlayConvertFileStart(param->playInstance, param->source, param->target, param->user, param->callback);
}

int QZKWin::PlayConvertFileStop(unsigned long play)
{
    return VQPlayConvertFileStop(Handle(play));
}

// ---- Shown area and proportion ----

int QZKWin::SetViewArea(unsigned long play, tagMYRECT& rect, int width, int height, int)
{
    // A zero width or height means the rectangle goes to the library unconverted; otherwise it is
    // taken as window coordinates and converted to a picture crop below.
    if (width == 0 || height == 0)
        return VQPlayAdjustViewArea(Handle(play), rect.left, rect.right, rect.top, rect.bottom);
    int pictureWidth = 0;
    int pictureHeight = 0;
    VQPlayGetPlayPicSize(Handle(play), &pictureWidth, &pictureHeight);
    // The sizes start at 0, so a size call that fills in nothing also ends here, before the
    // conversion gets an empty picture.
    if (pictureWidth == 0 || pictureHeight == 0)
        return kAdapterFailed;
    const QZKPictureCrop crop = QZKCropFromWindowRect(rect, width, height, pictureWidth, pictureHeight);
    // The library takes left, right, top, bottom, not the usual left, top, right, bottom.
    return VQPlayAdjustViewArea(Handle(play), crop.left, crop.right, crop.top, crop.bottom);
}

int QZKWin::VideoDisplayscale(unsigned long play, int mode)
{
    VQPlayRenderActualProportion(Handle(play), mode);
    // Reports 0 whatever the library did with the mode.
    return 0;
}

void QZKWin::changeRenderProportion(unsigned long play, int mode)
{
    VQPlayRenderActualProportion(Handle(play), mode);
}

// ---- Picture information ----

int QZKWin::GetImageInfo(unsigned long play, int& width, int& height, int& bitsPerPixel, int)
{
    const int result = VQPlayGetPlayPicSize(Handle(play), &width, &height);
    // bitsPerPixel is left untouched when the size call fails, so callers must check for 0 before
    // reading it.
    if (result == 0)
        bitsPerPixel = VQPlayGetImageiBpp(Handle(play));
    return result;
}

int QZKWin::GetPosImageData(unsigned long play, unsigned long long time, ImageHandle* (*allocate)(int, int, void*),
                            void* user, int)
{
    IMAGE_INFO request;
    std::memset(&request, 0, sizeof request);
    // The caller's allocator and its user pointer travel in the request, which is a local and ends
    // with this call.
    request.allocate = allocate;
    request.pointer = user;
    return VQPlayGetPosImage(Handle(play), time, &request);
}

// ---- On-screen text and file information ----

int QZKWin::SetOsdString(unsigned long play, int index, __osd_info_t* info)
{
    return VQPlaySetOsdString(Handle(play), index, info);
}

int QZKWin::RemoveOsdstring(unsigned long play, int index)
{
    return VQPlayRemoveOsdstring(Handle(play), index);
}

void QZKWin::GetFileInfo(VQPlayGetFileInfoParam* param)
{
    if (!param || !QZKUsablePath(param->path, sizeof param->path))
        return;
    // The caller gets no result code; success or failure shows up just in the debug log.
    const int result = VQPlayGetFileInfo(param);
    qCDebug(vqPlayerLog) << "ZKPlayGetFileInfo = " << result;
}

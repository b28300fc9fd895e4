// Per-instance entries of the C interface: a null check, then one virtual call on the
// instance. No lock is taken here; instances guard their own state.
#include <cstring>

#include "core/PlayInstance.h"
#include "VQPlay.h"

namespace {

// The cast checks nothing at run time: the handle must come from VQPlayCreatePlayInstance and must
// not have been destroyed yet. Null is the one bad value the entries below detect.
inline CPlayInstance* Inst(VQPlayHandle handle) { return static_cast<CPlayInstance*>(handle); }

// Talk head that VQPlayStartDualTalk copies from the caller.
constexpr size_t kTalkHeadSize = 16;

} // namespace

// Both paths return, so nothing placed after the macro in an entry would run. It suits entries
// that return a number with -1 for a null handle; those that return nothing, use another failure
// value or have work to do after the call spell the check out. The do/while makes it one statement
// that takes the semicolon.
#define VQ_FORWARD(handle, call) \
    do { \
        CPlayInstance* inst = Inst(handle); \
        if (!inst) \
            return -1; \
        return inst->call; \
    } while (0)

extern "C" {

VQPLAY_API int VQPlaySetNetPlayBufNum(VQPlayHandle h, int count) { VQ_FORWARD(h, SetNetPlayBufNum(count)); }
VQPLAY_API int VQPlayGetNetPlayBufNum(VQPlayHandle h) { VQ_FORWARD(h, GetNetPlayBufNum()); }
VQPLAY_API int VQPlaySetPlayWnd(VQPlayHandle h, void* window) { VQ_FORWARD(h, SetPlayWnd(window)); }
VQPLAY_API int VQPlaySetPlayWndEx(VQPlayHandle h, void* window, const _SetPlayWndParam_* param)
{
    VQ_FORWARD(h, SetPlayWndEx(window, param));
}
VQPLAY_API int VQPlayGetPlayPicSize(VQPlayHandle h, int* width, int* height)
{
    VQ_FORWARD(h, GetPlayPicSize(width, height));
}
// The caller gives only a path; the other two arguments of OpenPlayFile are fixed to null and 0
// here.
VQPLAY_API int VQPlayOpenPlayFile(VQPlayHandle h, const char* path) { VQ_FORWARD(h, OpenPlayFile(path, nullptr, 0)); }
VQPLAY_API int VQPlayOpenPlayFileListEx(VQPlayHandle h, const VQPlayOpenFileListEntry* entries, uint64_t count)
{
    VQ_FORWARD(h, OpenPlayFileList(entries, count));
}
// This entry, VQPlayOpenPlayFileListEx and the V1 entry below all call OpenPlayFileList, and the
// argument types alone select the overload. Changing a parameter type here can silently change
// which one runs.
VQPLAY_API int VQPlayNewOpenPlayFileListEx(VQPlayHandle h, const VQPlayNewOpenPlayFileListExParam* param)
{
    VQ_FORWARD(h, OpenPlayFileList(param));
}
VQPLAY_API int VQPlayNewOpenPlayFileListExV1(VQPlayHandle h, const VQPlayNewOpenPlayFileListExParamV1* param)
{
    VQ_FORWARD(h, OpenPlayFileList(param));
}
VQPLAY_API int VQPlayClosePlayFile(VQPlayHandle h) { VQ_FORWARD(h, ClosePlayFile()); }
VQPLAY_API int VQPlaySetCurPlayedTime(VQPlayHandle h, uint64_t time) { VQ_FORWARD(h, SetCurPlayedTime(time)); }
VQPLAY_API int VQPlaySetCurPlayedTimeEX(VQPlayHandle h, uint64_t time) { VQ_FORWARD(h, SetCurPlayedTimeEx(time)); }
VQPLAY_API int VQPlaySetCurPlayedTimeV1(VQPlayHandle h, const _SetCurPlayedTimeV1Param_* param)
{
    VQ_FORWARD(h, SetCurPlayedTimeV1(param));
}
// The result is unsigned, so -1 would turn into 18446744073709551615 and look like a huge time. A
// null handle gives 0 instead, which cannot be told from a position of 0.
VQPLAY_API uint64_t VQPlayGetCurPlayedTime(VQPlayHandle h)
{
    CPlayInstance* inst = Inst(h);
    return inst ? inst->GetCurPlayedTime() : 0;
}
VQPLAY_API int VQPlayGetPlayFileTimeRange(VQPlayHandle h, uint64_t* begin, uint64_t* end)
{
    CPlayInstance* inst = Inst(h);
    if (!inst)
        return -1;
    // The instance fills these locals, which lets the caller pass null for an end it does not
    // want. They start at 0 because they are copied out even when the call fails, and the caller
    // must not receive indeterminate values then.
    uint64_t b = 0, e = 0;
    const int rc = inst->GetPlayFileTimeRange(b, e);
    if (begin)
        *begin = b;
    if (end)
        *end = e;
    return rc;
}
// The middle argument of GetPosImage is fixed to null; callers of this entry cannot supply it.
VQPLAY_API int VQPlayGetPosImage(VQPlayHandle h, uint64_t time, IMAGE_INFO* info)
{
    VQ_FORWARD(h, GetPosImage(time, nullptr, info));
}
// A null handle counts as having no key frames, so a loop up to the result simply does not run.
VQPLAY_API int VQPlayGetKeyFrameCount(VQPlayHandle h)
{
    CPlayInstance* inst = Inst(h);
    return inst ? inst->GetKeyFrameCount() : 0;
}
VQPLAY_API int VQPlaySeekByKeyFrameIndex(VQPlayHandle h, int index) { VQ_FORWARD(h, SeekByKeyFrameIndex(index)); }
VQPLAY_API int VQPlayStartPlay(VQPlayHandle h) { VQ_FORWARD(h, StartPlay()); }
VQPLAY_API int VQPlayStopPlay(VQPlayHandle h) { VQ_FORWARD(h, StopPlay()); }
// Same as VQPlaySetPlayModeEx with an argument of 0.
VQPLAY_API int VQPlaySetPlayMode(VQPlayHandle h, int mode) { VQ_FORWARD(h, SetPlayMode(mode, 0)); }
VQPLAY_API int VQPlaySetPlayModeEx(VQPlayHandle h, int mode, int argument) { VQ_FORWARD(h, SetPlayMode(mode, argument)); }
VQPLAY_API int VQPlayGetPlayMode(VQPlayHandle h) { VQ_FORWARD(h, GetPlayMode()); }
// In spite of its name the second parameter is handed on to the instance, here and in
// VQPlayGetBitRate.
VQPLAY_API int VQPlayGetFrameRate(VQPlayHandle h, signed char unused) { VQ_FORWARD(h, GetFrameRate(unused)); }
VQPLAY_API int VQPlayGetBitRate(VQPlayHandle h, signed char unused) { VQ_FORWARD(h, GetBitRate(unused)); }
VQPLAY_API int VQPlayGetFrameInfo(VQPlayHandle h, VQPlayFrameInfo* info)
{
    // Tested before the handle, but both failures give the same -1, so the caller cannot tell
    // which of the two was null.
    if (!info)
        return -1;
    VQ_FORWARD(h, GetFrameInfo(info));
}
VQPLAY_API int VQPlayGetNetFrameInfo(VQPlayHandle h, VQPlayFrameInfo* info)
{
    if (!info)
        return -1;
    VQ_FORWARD(h, GetNetFrameInfo(info));
}
// No copy of the frame is made on this level, so its memory has to stay valid at least until the
// call returns.
VQPLAY_API int VQPlayInputNetFrame(VQPlayHandle h, __VQ_FRAME_S__* frame, int length)
{
    VQ_FORWARD(h, InputNetFrame(frame, length));
}
VQPLAY_API int VQPlaySetCushionRange(VQPlayHandle h, signed char enable, int ms) { VQ_FORWARD(h, SetCushionRange(enable, ms)); }
VQPLAY_API int VQPlayClearFrameBuffer(VQPlayHandle h) { VQ_FORWARD(h, ClearFrameBuffer()); }
VQPLAY_API int VQPlayClearTime(VQPlayHandle h) { VQ_FORWARD(h, ClearTime()); }
// With no return value to carry an error, a null handle is ignored without a sign to the caller.
VQPLAY_API void VQPlayClearFlagEx(VQPlayHandle h, _VQPLAY_FLAG_ flags)
{
    if (CPlayInstance* inst = Inst(h))
        inst->ClearFlag(flags);
}
VQPLAY_API int VQPlayLostPlay(VQPlayHandle h, const _LostPlayParam_* param) { VQ_FORWARD(h, LostPlay(param)); }
VQPLAY_API int VQPlayResetPlay(VQPlayHandle h, const _ResetPlayParam_* param) { VQ_FORWARD(h, ResetPlay(param)); }

VQPLAY_API int VQPlaySetCallbackMessage(VQPlayHandle h, void* window, unsigned int message, void* user)
{
    VQ_FORWARD(h, SetCallbackMessage(window, message, user));
}
VQPLAY_API int VQPlaySetCallbackMessageEx(VQPlayHandle h, VQPlayMessageCallback callback, void* user)
{
    VQ_FORWARD(h, SetCallbackMessageEx(callback, user));
}
VQPLAY_API int VQPlaySetCallbackMessageV1(VQPlayHandle h, const _SetCallbackMessageV1Param_* param)
{
    VQ_FORWARD(h, SetCallbackMessageV1(param));
}
VQPLAY_API int VQPlaySetCrossDayCallbackMessageEx(VQPlayHandle h, VQPlayMessageCallback callback, void* user)
{
    VQ_FORWARD(h, SetCrossDayCallbackMessageEx(callback, user));
}
VQPLAY_API int VQPlayRegisterManyCallbacks(VQPlayHandle h, const VQPlayManyCallbacks* callbacks)
{
    VQ_FORWARD(h, RegisterManyCallbacks(callbacks));
}
VQPLAY_API int VQPlayRegisterBeforeRenderCallback(VQPlayHandle h, VQPlayBeforeRenderCallback callback, void* user)
{
    VQ_FORWARD(h, RegisterBeforeRenderCallback(callback, user));
}
VQPLAY_API int VQPlayRegisterPictureCallback(VQPlayHandle h, const PictureCallbackParam* param)
{
    VQ_FORWARD(h, RegisterPictureCallback(param));
}
// A null param does not reach the instance, so passing null here does not remove a callback set
// earlier.
VQPLAY_API void VQPlaySetZoomCallback(VQPlayHandle h, const VQPlayZoomCallbackParam* param)
{
    CPlayInstance* inst = Inst(h);
    if (inst && param)
        inst->SetZoomCallback(param);
}

VQPLAY_API int VQPlayOpenSound(VQPlayHandle h) { VQ_FORWARD(h, OpenSound()); }
VQPLAY_API int VQPlayCloseSound(VQPlayHandle h) { VQ_FORWARD(h, CloseSound()); }
VQPLAY_API int VQPlaySetPlayVolume_s(VQPlayHandle h, int volume) { VQ_FORWARD(h, SetPlayVolume(volume)); }
VQPLAY_API int VQPlayGetPlayVolume_s(VQPlayHandle h) { VQ_FORWARD(h, GetPlayVolume()); }
// Any nonzero value mutes: 5 reaches the instance as true, just as 1 does.
VQPLAY_API int VQPlaySetMute_s(VQPlayHandle h, int mute) { VQ_FORWARD(h, SetMute(mute != 0)); }
VQPLAY_API int VQPlayGetMute_s(VQPlayHandle h)
{
    CPlayInstance* inst = Inst(h);
    // A null handle reads as not muted; the usual -1 would count as true in a plain test of the
    // result.
    if (!inst)
        return 0;
    return inst->GetMute() ? 1 : 0;
}

VQPLAY_API int VQPlaySetOsdString(VQPlayHandle h, int index, const __osd_info_t* info)
{
    // The instance takes the text by reference: a missing record is refused here.
    if (!info)
        return -1;
    VQ_FORWARD(h, SetOsdString(index, *info));
}
VQPLAY_API int VQPlayRemoveOsdstring(VQPlayHandle h, int index) { VQ_FORWARD(h, RemoveOsdstring(index)); }
VQPLAY_API int VQPlayGetAllOsdstring(VQPlayHandle h, __osd_info_t* infos, bool* used)
{
    VQ_FORWARD(h, GetAllOsdstring(infos, used));
}
VQPLAY_API int VQPlayAdjustViewArea(VQPlayHandle h, int left, int top, int right, int bottom)
{
    VQ_FORWARD(h, AdjustViewArea(left, top, right, bottom));
}
VQPLAY_API void VQPlayRenderActualProportion(VQPlayHandle h, int mode)
{
    if (CPlayInstance* inst = Inst(h))
        inst->RenderActualProportion(mode);
}
// Gives 0 for a null handle because the result is a status: -1 would pass for "zoomed" in a test
// for nonzero.
VQPLAY_API int VQPlayWindowInZoomStatus(VQPlayHandle h)
{
    CPlayInstance* inst = Inst(h);
    return inst ? inst->WindowInZoomStatus() : 0;
}
// Same registration as VQPlayRegisterDrawFun_s with a null second pointer.
VQPLAY_API int VQPlayRegisterDrawFun(VQPlayHandle h, VQPlayDrawCallback callback, void* user)
{
    VQ_FORWARD(h, RegisterDrawFun(callback, user, nullptr));
}
VQPLAY_API int VQPlayRegisterDrawFun_s(VQPlayHandle h, VQPlayDrawCallback callback, void* user, void* second)
{
    VQ_FORWARD(h, RegisterDrawFun(callback, user, second));
}
VQPLAY_API int VQPlayRegisterSdkwrapperDrawCallback(VQPlayHandle h, void* callback, void* user)
{
    VQ_FORWARD(h, RegisterSdkwrapperDrawCallback(callback, user));
}
VQPLAY_API int VQPlaySetColor(VQPlayHandle h, const vq_color* color) { VQ_FORWARD(h, SetColor(color)); }
// DrawLine, DrawRect and DrawHollowCircle take the same argument types, lines included, so the
// compiler will not notice when an entry is wired to the wrong one.
VQPLAY_API int VQPlayDrawLine(VQPlayHandle h, const vq_rect* rects, int count) { VQ_FORWARD(h, DrawLine(rects, count)); }
VQPLAY_API int VQPlayDrawRect(VQPlayHandle h, const vq_rect* rects, int count) { VQ_FORWARD(h, DrawRect(rects, count)); }
VQPLAY_API int VQPlayDrawSolidRect(VQPlayHandle h, const vq_rect* rects, int count, float alpha)
{
    VQ_FORWARD(h, DrawSolidRect(rects, count, alpha));
}
VQPLAY_API int VQPlayDrawHollowCircle(VQPlayHandle h, const vq_rect* rects, int count)
{
    VQ_FORWARD(h, DrawHollowCircle(rects, count));
}
VQPLAY_API int VQPlayDrawText(VQPlayHandle h, const char* text, const vq_rect* rect) { VQ_FORWARD(h, DrawText(text, rect)); }
VQPLAY_API int VQPlayUploadPictureFromMemory(VQPlayHandle h, const void* data, int length)
{
    VQ_FORWARD(h, UploadPictureFromMemory(data, length));
}
VQPLAY_API int VQPlayDeletePicture(VQPlayHandle h, int pictureId) { VQ_FORWARD(h, DeletePicture(pictureId)); }
VQPLAY_API int VQPlayDrawPicture(VQPlayHandle h, int pictureId, const vq_rect* rect, float alpha)
{
    VQ_FORWARD(h, DrawPicture(pictureId, rect, alpha));
}
VQPLAY_API int VQPlayFishSetMode(VQPlayHandle h, vqFISHEYE_COMB_TYPE_E mode) { VQ_FORWARD(h, FishSetMode(mode)); }
VQPLAY_API int VQPlayFishControl(VQPlayHandle h, _FISH_CONTROL_REQ_S_* request) { VQ_FORWARD(h, FishControl(request)); }
VQPLAY_API int VQPlaySurfaceChange(VQPlayHandle h, uintptr_t value) { VQ_FORWARD(h, SurfaceChange(value)); }
VQPLAY_API int VQPlaySetScaleSize(VQPlayHandle h, int size) { VQ_FORWARD(h, SetScaleSize(size)); }
VQPLAY_API int VQPlayVideoMouseEvent(VQPlayHandle h, int event, float x, float y, float z)
{
    VQ_FORWARD(h, VideoMouseEvent(event, x, y, z));
}

VQPLAY_API int VQPlayCapturePicture(VQPlayHandle h, const char* path) { VQ_FORWARD(h, CapturePicture(path)); }
VQPLAY_API int VQPlayCapturePictureEx(VQPlayHandle h, const _CapturePictureParamEx_* param)
{
    VQ_FORWARD(h, CapturePictureEx(param));
}
VQPLAY_API int VQPlayCapturePictureToBuf(VQPlayHandle h, VQPlayCaptureBufCallback callback, void* user, int format)
{
    VQ_FORWARD(h, CapturePictureBuf(callback, user, format));
}
// The format comes before the callback here but last in the instance's method, so the arguments
// are reordered on the way.
VQPLAY_API int VQPlaySetCapturePictureCallback(VQPlayHandle h, int format, VQPlayCaptureCallback callback, void* user)
{
    VQ_FORWARD(h, SetCapturePictureCallback(callback, user, format));
}
VQPLAY_API int VQPlayCreatePicbylocalFile(VQPlayHandle h, VQFILE_INFOEx* info)
{
    if (!info)
        return -1;
    VQ_FORWARD(h, CreatePicbylocalFile(info));
}

// Builds the record that VQPlayStartlocalrecordFile takes from the caller directly. The record
// lives on this stack frame and path is stored as a bare pointer, so the instance may not hold on
// to the address of info after it returns.
VQPLAY_API int VQPlayStartlocalrecord(VQPlayHandle h, const char* path, int optionA, int optionB)
{
    CPlayInstance* inst = Inst(h);
    if (!inst)
        return -1;
    VQFILE_INFO info;
    // Fields that are not set below reach the instance as zero rather than as stack leftovers. A
    // field added to VQFILE_INFO therefore needs a meaning for zero that suits this entry.
    std::memset(&info, 0, sizeof info);
    info.path = path;
    info.option = optionA;
    info.recordAtOutput = optionB;
    return inst->StartlocalrecordFile(&info);
}
VQPLAY_API int VQPlayStartlocalrecordFile(VQPlayHandle h, VQFILE_INFO* info)
{
    if (!info)
        return -1;
    VQ_FORWARD(h, StartlocalrecordFile(info));
}
VQPLAY_API int VQPlayStartlocalrecordFileEx(VQPlayHandle h, VQFILE_INFO_EX* info)
{
    if (!info)
        return -1;
    VQ_FORWARD(h, StartlocalrecordFileEx(info));
}
// Works like VQPlayGetPlayFileTimeRange: either pointer may be null, and the two times are written
// whatever the result code is, as 0 where the instance set nothing.
VQPLAY_API int VQPlayStoplocalrecord(VQPlayHandle h, uint64_t* begin, uint64_t* end)
{
    CPlayInstance* inst = Inst(h);
    if (!inst)
        return -1;
    uint64_t b = 0, e = 0;
    const int rc = inst->StopLocalRecord(b, e);
    if (begin)
        *begin = b;
    if (end)
        *end = e;
    return rc;
}
// Fills the record of VQPlaySwitchRecordFileV1 from single arguments. optionB lands in the field
// named reserved, while in VQPlayStartlocalrecord it lands in recordAtOutput, so the two entries
// do not treat it alike.
VQPLAY_API int VQPlaySwitchRecordFile(VQPlayHandle h, const char* path, int optionA, int optionB)
{
    CPlayInstance* inst = Inst(h);
    if (!inst)
        return -1;
    _SwitchRecordFileParam_ param;
    std::memset(&param, 0, sizeof param);
    param.path = path;
    param.option = optionA;
    param.reserved = optionB;
    return inst->SwitchRecordFile(&param);
}
VQPLAY_API int VQPlaySwitchRecordFileV1(VQPlayHandle h, const _SwitchRecordFileParam_* param)
{
    VQ_FORWARD(h, SwitchRecordFile(param));
}
// Here user comes before the callback, the reverse of the callback registrations above.
VQPLAY_API int VQPlayConvertFileStart(VQPlayHandle h, const char* source, const char* target, void* user,
                                      VQPlayProgressCallback callback)
{
    VQ_FORWARD(h, PlayConvertFileStart(source, target, user, callback));
}
VQPLAY_API int VQPlayConvertFileStop(VQPlayHandle h) { VQ_FORWARD(h, PlayConvertFileStop()); }
// An alias that goes through the public entry and so shares its null check. A conversion started
// under one name can be stopped under the other, since both reach the same instance methods.
VQPLAY_API int VQPlay264ToAviStart(VQPlayHandle h, const char* source, const char* target, void* user,
                                   VQPlayProgressCallback callback)
{
    return VQPlayConvertFileStart(h, source, target, user, callback);
}
VQPLAY_API int VQPlay264ToAviStop(VQPlayHandle h) { return VQPlayConvertFileStop(h); }

// Takes only the head of the talk configuration; VQPlayStartDualTalk_V1 takes the whole record and
// hands the caller's own copy to the instance.
VQPLAY_API int VQPlayStartDualTalk(VQPlayHandle h, const void* talkHead16)
{
    CPlayInstance* inst = Inst(h);
    if (!inst)
        return -1;
    AudioTalkConfig_Ex config;
    std::memset(&config, 0, sizeof config);
    // Exactly 16 bytes are read, so the caller must provide that many, and AudioTalkConfig_Ex must
    // never become smaller than that. What lies behind them stays zero; a null head leaves the
    // whole configuration zero.
    if (talkHead16)
        std::memcpy(&config, talkHead16, kTalkHeadSize);
    return inst->StartDualTalk(&config);
}
VQPLAY_API int VQPlayStartDualTalk_V1(VQPlayHandle h, AudioTalkConfig_Ex* config) { VQ_FORWARD(h, StartDualTalk(config)); }
VQPLAY_API int VQPlayStopDualTalk(VQPlayHandle h) { VQ_FORWARD(h, StopDualTalk()); }
VQPLAY_API int VQPlaySendDualTalkData(VQPlayHandle h, const char* data, int length)
{
    VQ_FORWARD(h, SendDualTalkData(data, length));
}
VQPLAY_API int VQPlayRegisterSetDualCallback(VQPlayHandle h, VQPlayDualTalkCallback callback, void* user)
{
    VQ_FORWARD(h, RegisterSetDualCallback(callback, user));
}
VQPLAY_API int VQPlayRegisterSetAudioDbCallback(VQPlayHandle h, VQPlayAudioDbCallback callback, void* user)
{
    // Both pointers are required: a caller without context data still has to pass something
    // non-null, and the callback cannot be cleared by passing null. VQPlayRegisterSetDualCallback
    // makes no such demand.
    if (!callback || !user)
        return -1;
    VQ_FORWARD(h, RegisterSetAudioDbCallback(callback, user));
}

// Only the group handle is tested for null. The member travels as a plain number, so a null member
// arrives as 0. The cast keeps the whole address where unsigned long is as wide as a pointer, as
// on 64-bit Linux.
VQPLAY_API int VQPlayAddSyncPlayInstance(VQPlayHandle group, VQPlayHandle member)
{
    VQ_FORWARD(group, AddSyncPlayInstance(reinterpret_cast<unsigned long>(member)));
}
VQPLAY_API int VQPlayDelSyncPlayInstance(VQPlayHandle group, VQPlayHandle member)
{
    VQ_FORWARD(group, DelSyncPlayInstance(reinterpret_cast<unsigned long>(member)));
}

} // extern "C"

// Entries of the C interface that answer a fixed result whatever their arguments, and
// the ones the library does not implement (-1).
#include "VQPlay.h"

extern "C" {

VQPLAY_API int VQPlayDelPlayWnd(VQPlayHandle, void*) { return -1; }
VQPLAY_API int VQPlayHardwareStretch(VQPlayHandle, int) { return -1; }
// The volume and mute entries that reach an instance are those with the _s suffix in their names;
// the ones here leave the instance as it is.
VQPLAY_API int VQPlaySetPlayVolume(VQPlayHandle, int) { return -1; }
VQPLAY_API int VQPlayGetPlayVolume(VQPlayHandle) { return -1; }
VQPLAY_API int VQPlaySetMute(VQPlayHandle, int) { return -1; }
VQPLAY_API int VQPlaySetPlayVolume_bysoft(VQPlayHandle, int) { return -1; }
// The pointers are neither stored nor called, so the caller keeps full control over the lifetime
// of what they refer to.
VQPLAY_API int VQPlayRegisterDecCallback(VQPlayHandle, void*, void*) { return -1; }
VQPLAY_API int VQPlayImageCallback(VQPlayHandle, const void*, void*) { return -1; }
VQPLAY_API int VQPlaySetRenderEffect(VQPlayHandle, int) { return -1; }
VQPLAY_API int VQPlayGetAudioCaptureInfo(VQPlayHandle, void*) { return -1; }
VQPLAY_API int VQPlaySetHardWareDecode(VQPlayHandle, int) { return -1; }
VQPLAY_API int VQPlayFishGetChnNums(VQPlayHandle) { return -1; }
VQPLAY_API int64_t VQPlayRefreshImage(VQPlayHandle) { return -1; }
// Reads as "not muted", the same value that VQPlayGetMute_s gives for a null handle.
VQPLAY_API int VQPlayGetMute(VQPlayHandle) { return 0; }
VQPLAY_API int VQPlayRePaint(VQPlayHandle) { return 0; }
VQPLAY_API int VQShowWaterMark(VQPlayHandle, int) { return 0; }
// Answers 1 where VQPlayRePaint answers 0, so the two results cannot be tested alike.
VQPLAY_API int VQPlayNSynchroRePaint(VQPlayHandle) { return 1; }
VQPLAY_API void VQUseWaterMarkDecorder(int) {}
VQPLAY_API void VQPlayClearFlag(VQPlayHandle) {}
VQPLAY_API void VQPlaySetRenderStatus(VQPlayHandle, int) {}
VQPLAY_API void VQPlayEnableConsoleLog(int) {}
VQPLAY_API bool IsWindows11OrGreater(void) { return false; }

VQPLAY_API int VQPlaySetPlayPicSize(VQPlayHandle, int, int) { return -1; }
VQPLAY_API int VQPlayGetPlayWnd(VQPlayHandle) { return -1; }
VQPLAY_API int VQPlayOpenPlayFileList(VQPlayHandle, const void*, int) { return -1; }
VQPLAY_API int VQPlayGetImageiBpp(VQPlayHandle) { return -1; }
// The -1 is no count: test the sign before using the result as a loop bound or an allocation size.
VQPLAY_API int VQPlayGetTotalFrames(VQPlayHandle) { return -1; }
VQPLAY_API int VQPlayGetListFrameNum(VQPlayHandle) { return -1; }
VQPLAY_API int VQPlaySetMicPlayVolume(int) { return -1; }
VQPLAY_API int VQPlayGetMicPlayVolume(void) { return -1; }
VQPLAY_API int VQPlaySetMicMute(signed char) { return -1; }
VQPLAY_API int VQPlayGetMicMute(void) { return -1; }
// The buffer is left untouched, so its content means nothing after the call.
// VQPlayCapturePictureToBuf is the entry that asks the instance for a capture.
VQPLAY_API int VQPlayCapturePictureBuf(VQPlayHandle, void*, int) { return -1; }
VQPLAY_API int VQPlayCapturePictureCallUser(VQPlayHandle, void*, void*) { return -1; }
// No error state is kept behind this: the value is the same whatever call failed before it.
VQPLAY_API int VQPlayGetLastError(void) { return -1; }
VQPLAY_API int VQPlayGetCurrentFrameNo(VQPlayHandle) { return -1; }

} // extern "C"

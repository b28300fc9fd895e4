/*
 * The play library's C interface. Library-wide calls need no handle; every other call
 * takes the play handle returned by VQPlayCreatePlayInstance first. A null handle gives
 * -1 unless the function's comment says otherwise, and has no other effect. Nothing
 * here throws. Status messages (VQPLAY_MSG_*) arrive through the callback registered
 * with VQPlaySetCallbackMessageEx, on library threads; the callback must not block.
 * This header compiles as C and as C++.
 */
#ifndef VQ_PLAY_H
#define VQ_PLAY_H

#include <stdint.h>

#include "VQPlayExport.h"
#include "VQPlayTypes.h"
#include "jw_task.h"

VQPLAY_EXTERN_C_BEGIN

typedef void* VQPlayHandle;
typedef void* VQRecordFileHandle;
typedef struct __VQ_PICTURE_S__ __VQ_PICTURE_S__;

/* ---- Library-wide ---- */

/* Render kind 4 selects the core-profile renderer, any other value the default one. 0. */
VQPLAY_API int VQPlayInitPlayLib(int renderKind, int drawType, const char* libraryFolder);
/* Destroys the timer manager and closes the log. 0. */
VQPLAY_API int VQPlayDeinitPlayLib(void);
/* Opens the play-library log for appending when none is open and the path is not empty. */
VQPLAY_API void VQPlayInitLog(const char* path);
VQPLAY_API void VQPlayRegisterPlayInfo(const VQPlayRegisterPlayInfoParam* param);
VQPLAY_API void VQPlayInitMoreInfo(const VQPlayInitMoreInfoParam* param);
/* Returns the stored limit (a negative count is stored as 0). */
VQPLAY_API int VQPlaySetMaxHardwareDecodeNumber(int count);
/* Writes the version text into a buffer of at least 24 bytes; -1 for a null buffer. */
VQPLAY_API int VQPlayGetSDKVesion(char* buffer);
VQPLAY_API int VQPlayGetFileInfo(VQPlayGetFileInfoParam* param);
/* Kinds VQPLAY_KIND_*; null for any other kind and for kinds not built in. */
VQPLAY_API VQPlayHandle VQPlayCreatePlayInstance(unsigned int kind);
VQPLAY_API VQPlayHandle VQPlayCreatePlayInstanceEx(unsigned int kind);
/* Stop play and close files first. Null: nothing. 0. */
VQPLAY_API int VQPlayDestroyPlayInstance(VQPlayHandle handle);

/* ---- Record files without an instance ---- */

VQPLAY_API VQRecordFileHandle VQPlayCreateRecordFile(const char* path);
VQPLAY_API VQRecordFileHandle VQPlayCreateRecordFileV1(const char* path, const VQPlayCreateRecordFileV1Param* param);
VQPLAY_API int VQPlayInputRecordFile(VQRecordFileHandle file, __VQ_FRAME_S__* frame, int length);
VQPLAY_API int VQPlayDestroyRecordFile(VQRecordFileHandle file);
VQPLAY_API int VQPlayFreeFrame(__VQ_PICTURE_S__* picture);

/* ---- Per instance ---- */

VQPLAY_API int VQPlaySetNetPlayBufNum(VQPlayHandle handle, int count);
VQPLAY_API int VQPlayGetNetPlayBufNum(VQPlayHandle handle);
VQPLAY_API int VQPlaySetPlayWnd(VQPlayHandle handle, void* window);
VQPLAY_API int VQPlaySetPlayWndEx(VQPlayHandle handle, void* window, const _SetPlayWndParam_* param);
VQPLAY_API int VQPlayGetPlayPicSize(VQPlayHandle handle, int* width, int* height);
VQPLAY_API int VQPlayOpenPlayFile(VQPlayHandle handle, const char* path);
VQPLAY_API int VQPlayOpenPlayFileListEx(VQPlayHandle handle, const VQPlayOpenFileListEntry* entries, uint64_t count);
VQPLAY_API int VQPlayNewOpenPlayFileListEx(VQPlayHandle handle, const VQPlayNewOpenPlayFileListExParam* param);
VQPLAY_API int VQPlayNewOpenPlayFileListExV1(VQPlayHandle handle, const VQPlayNewOpenPlayFileListExParamV1* param);
VQPLAY_API int VQPlayClosePlayFile(VQPlayHandle handle);
VQPLAY_API int VQPlaySetCurPlayedTime(VQPlayHandle handle, uint64_t time);
VQPLAY_API int VQPlaySetCurPlayedTimeEX(VQPlayHandle handle, uint64_t time);
VQPLAY_API int VQPlaySetCurPlayedTimeV1(VQPlayHandle handle, const _SetCurPlayedTimeV1Param_* param);
/* Play position in microseconds since 1970; 0 for a null handle. */
VQPLAY_API uint64_t VQPlayGetCurPlayedTime(VQPlayHandle handle);
VQPLAY_API int VQPlayGetPlayFileTimeRange(VQPlayHandle handle, uint64_t* begin, uint64_t* end);
VQPLAY_API int VQPlayGetPosImage(VQPlayHandle handle, uint64_t time, IMAGE_INFO* info);
/* Entries of the open file's key-frame index: private files and MP4 files written by this
   system; 0 for other files (AVI, MP4 from other programs), no file, or a null handle. */
VQPLAY_API int VQPlayGetKeyFrameCount(VQPlayHandle handle);
VQPLAY_API int VQPlaySeekByKeyFrameIndex(VQPlayHandle handle, int index);
VQPLAY_API int VQPlayStartPlay(VQPlayHandle handle);
VQPLAY_API int VQPlayStopPlay(VQPlayHandle handle);
VQPLAY_API int VQPlaySetPlayMode(VQPlayHandle handle, int mode);
VQPLAY_API int VQPlaySetPlayModeEx(VQPlayHandle handle, int mode, int argument);
VQPLAY_API int VQPlayGetPlayMode(VQPlayHandle handle);
VQPLAY_API int VQPlayGetFrameRate(VQPlayHandle handle, signed char unused);
VQPLAY_API int VQPlayGetBitRate(VQPlayHandle handle, signed char unused);
VQPLAY_API int VQPlayGetFrameInfo(VQPlayHandle handle, VQPlayFrameInfo* info);
VQPLAY_API int VQPlayGetNetFrameInfo(VQPlayHandle handle, VQPlayFrameInfo* info);
VQPLAY_API int VQPlayInputNetFrame(VQPlayHandle handle, __VQ_FRAME_S__* frame, int length);
VQPLAY_API int VQPlaySetCushionRange(VQPlayHandle handle, signed char enable, int ms);
VQPLAY_API int VQPlayClearFrameBuffer(VQPlayHandle handle);
VQPLAY_API int VQPlayClearTime(VQPlayHandle handle);
VQPLAY_API void VQPlayClearFlagEx(VQPlayHandle handle, _VQPLAY_FLAG_ flags);
VQPLAY_API int VQPlayLostPlay(VQPlayHandle handle, const _LostPlayParam_* param);
VQPLAY_API int VQPlayResetPlay(VQPlayHandle handle, const _ResetPlayParam_* param);

/* Messages and callbacks */
VQPLAY_API int VQPlaySetCallbackMessage(VQPlayHandle handle, void* window, unsigned int message, void* user);
VQPLAY_API int VQPlaySetCallbackMessageEx(VQPlayHandle handle, VQPlayMessageCallback callback, void* user);
VQPLAY_API int VQPlaySetCallbackMessageV1(VQPlayHandle handle, const _SetCallbackMessageV1Param_* param);
VQPLAY_API int VQPlaySetCrossDayCallbackMessageEx(VQPlayHandle handle, VQPlayMessageCallback callback, void* user);
VQPLAY_API int VQPlayRegisterManyCallbacks(VQPlayHandle handle, const VQPlayManyCallbacks* callbacks);
VQPLAY_API int VQPlayRegisterBeforeRenderCallback(VQPlayHandle handle, VQPlayBeforeRenderCallback callback, void* user);
VQPLAY_API int VQPlayRegisterPictureCallback(VQPlayHandle handle, const PictureCallbackParam* param);
VQPLAY_API void VQPlaySetZoomCallback(VQPlayHandle handle, const VQPlayZoomCallbackParam* param);

/* Sound */
VQPLAY_API int VQPlayOpenSound(VQPlayHandle handle);
VQPLAY_API int VQPlayCloseSound(VQPlayHandle handle);
VQPLAY_API int VQPlaySetPlayVolume_s(VQPlayHandle handle, int volume);
VQPLAY_API int VQPlayGetPlayVolume_s(VQPlayHandle handle);
VQPLAY_API int VQPlaySetMute_s(VQPlayHandle handle, int mute);
VQPLAY_API int VQPlayGetMute_s(VQPlayHandle handle); /* 1 or 0; 0 for a null handle */

/* Picture, view and drawing */
VQPLAY_API int VQPlaySetOsdString(VQPlayHandle handle, int index, const __osd_info_t* info);
VQPLAY_API int VQPlayRemoveOsdstring(VQPlayHandle handle, int index);
VQPLAY_API int VQPlayGetAllOsdstring(VQPlayHandle handle, __osd_info_t* infos, bool* used);
VQPLAY_API int VQPlayAdjustViewArea(VQPlayHandle handle, int left, int top, int right, int bottom);
VQPLAY_API void VQPlayRenderActualProportion(VQPlayHandle handle, int mode);
VQPLAY_API int VQPlayWindowInZoomStatus(VQPlayHandle handle); /* 0 for a null handle */
VQPLAY_API int VQPlayRegisterDrawFun(VQPlayHandle handle, VQPlayDrawCallback callback, void* user);
VQPLAY_API int VQPlayRegisterDrawFun_s(VQPlayHandle handle, VQPlayDrawCallback callback, void* user, void* second);
VQPLAY_API int VQPlayRegisterSdkwrapperDrawCallback(VQPlayHandle handle, void* callback, void* user);
VQPLAY_API int VQPlaySetColor(VQPlayHandle handle, const vq_color* color);
VQPLAY_API int VQPlayDrawLine(VQPlayHandle handle, const vq_rect* rects, int count);
VQPLAY_API int VQPlayDrawRect(VQPlayHandle handle, const vq_rect* rects, int count);
VQPLAY_API int VQPlayDrawSolidRect(VQPlayHandle handle, const vq_rect* rects, int count, float alpha);
VQPLAY_API int VQPlayDrawHollowCircle(VQPlayHandle handle, const vq_rect* rects, int count);
VQPLAY_API int VQPlayDrawText(VQPlayHandle handle, const char* text, const vq_rect* rect);
VQPLAY_API int VQPlayUploadPictureFromMemory(VQPlayHandle handle, const void* data, int length);
VQPLAY_API int VQPlayDeletePicture(VQPlayHandle handle, int pictureId);
VQPLAY_API int VQPlayDrawPicture(VQPlayHandle handle, int pictureId, const vq_rect* rect, float alpha);
VQPLAY_API int VQPlayFishSetMode(VQPlayHandle handle, vqFISHEYE_COMB_TYPE_E mode);
VQPLAY_API int VQPlayFishControl(VQPlayHandle handle, _FISH_CONTROL_REQ_S_* request);
VQPLAY_API int VQPlaySurfaceChange(VQPlayHandle handle, uintptr_t value);
VQPLAY_API int VQPlaySetScaleSize(VQPlayHandle handle, int size);
VQPLAY_API int VQPlayVideoMouseEvent(VQPlayHandle handle, int event, float x, float y, float z);

/* Capture */
VQPLAY_API int VQPlayCapturePicture(VQPlayHandle handle, const char* path);
VQPLAY_API int VQPlayCapturePictureEx(VQPlayHandle handle, const _CapturePictureParamEx_* param);
VQPLAY_API int VQPlayCapturePictureToBuf(VQPlayHandle handle, VQPlayCaptureBufCallback callback, void* user, int format);
VQPLAY_API int VQPlaySetCapturePictureCallback(VQPlayHandle handle, int format, VQPlayCaptureCallback callback, void* user);
VQPLAY_API int VQPlayCreatePicbylocalFile(VQPlayHandle handle, VQFILE_INFOEx* info);

/* Local recording and conversion */
VQPLAY_API int VQPlayStartlocalrecord(VQPlayHandle handle, const char* path, int optionA, int optionB);
VQPLAY_API int VQPlayStartlocalrecordFile(VQPlayHandle handle, VQFILE_INFO* info);
VQPLAY_API int VQPlayStartlocalrecordFileEx(VQPlayHandle handle, VQFILE_INFO_EX* info);
VQPLAY_API int VQPlayStoplocalrecord(VQPlayHandle handle, uint64_t* begin, uint64_t* end);
VQPLAY_API int VQPlaySwitchRecordFile(VQPlayHandle handle, const char* path, int optionA, int optionB);
VQPLAY_API int VQPlaySwitchRecordFileV1(VQPlayHandle handle, const _SwitchRecordFileParam_* param);
VQPLAY_API int VQPlayConvertFileStart(VQPlayHandle handle, const char* source, const char* target, void* user,
                                      VQPlayProgressCallback callback);
VQPLAY_API int VQPlayConvertFileStop(VQPlayHandle handle);
VQPLAY_API int VQPlay264ToAviStart(VQPlayHandle handle, const char* source, const char* target, void* user,
                                   VQPlayProgressCallback callback);
VQPLAY_API int VQPlay264ToAviStop(VQPlayHandle handle);

/* Two-way talk */
VQPLAY_API int VQPlayStartDualTalk(VQPlayHandle handle, const void* talkHead16);
VQPLAY_API int VQPlayStartDualTalk_V1(VQPlayHandle handle, AudioTalkConfig_Ex* config);
VQPLAY_API int VQPlayStopDualTalk(VQPlayHandle handle);
VQPLAY_API int VQPlaySendDualTalkData(VQPlayHandle handle, const char* data, int length);
VQPLAY_API int VQPlayRegisterSetDualCallback(VQPlayHandle handle, VQPlayDualTalkCallback callback, void* user);
VQPLAY_API int VQPlayRegisterSetAudioDbCallback(VQPlayHandle handle, VQPlayAudioDbCallback callback, void* user);

/* Synchronised group */
VQPLAY_API int VQPlayAddSyncPlayInstance(VQPlayHandle group, VQPlayHandle member);
VQPLAY_API int VQPlayDelSyncPlayInstance(VQPlayHandle group, VQPlayHandle member);

/* ---- Fixed results: the arguments are ignored ---- */

VQPLAY_API int VQPlayDelPlayWnd(VQPlayHandle handle, void* window);           /* -1 */
VQPLAY_API int VQPlayHardwareStretch(VQPlayHandle handle, int enable);        /* -1 */
VQPLAY_API int VQPlaySetPlayVolume(VQPlayHandle handle, int volume);          /* -1 */
VQPLAY_API int VQPlayGetPlayVolume(VQPlayHandle handle);                      /* -1 */
VQPLAY_API int VQPlaySetMute(VQPlayHandle handle, int mute);                  /* -1 */
VQPLAY_API int VQPlaySetPlayVolume_bysoft(VQPlayHandle handle, int volume);   /* -1 */
VQPLAY_API int VQPlayRegisterDecCallback(VQPlayHandle handle, void* callback, void* user); /* -1 */
VQPLAY_API int VQPlayImageCallback(VQPlayHandle handle, const void* callbacks, void* window); /* -1 */
VQPLAY_API int VQPlaySetRenderEffect(VQPlayHandle handle, int effect);        /* -1 */
VQPLAY_API int VQPlayGetAudioCaptureInfo(VQPlayHandle handle, void* info);    /* -1 */
VQPLAY_API int VQPlaySetHardWareDecode(VQPlayHandle handle, int enable);      /* -1 */
VQPLAY_API int VQPlayFishGetChnNums(VQPlayHandle handle);                     /* -1 */
VQPLAY_API int64_t VQPlayRefreshImage(VQPlayHandle handle);                   /* -1 */
VQPLAY_API int VQPlayGetMute(VQPlayHandle handle);                            /* 0 */
VQPLAY_API int VQPlayRePaint(VQPlayHandle handle);                            /* 0 */
VQPLAY_API int VQShowWaterMark(VQPlayHandle handle, int show);                /* 0 */
VQPLAY_API int VQPlayNSynchroRePaint(VQPlayHandle handle);                    /* 1 */
VQPLAY_API void VQUseWaterMarkDecorder(int use);
VQPLAY_API void VQPlayClearFlag(VQPlayHandle handle);
VQPLAY_API void VQPlaySetRenderStatus(VQPlayHandle handle, int status);
VQPLAY_API void VQPlayEnableConsoleLog(int enable);
VQPLAY_API bool IsWindows11OrGreater(void);                                   /* false */

/* ---- Not implemented: -1 whatever the arguments ---- */

VQPLAY_API int VQPlaySetPlayPicSize(VQPlayHandle handle, int width, int height);
VQPLAY_API int VQPlayGetPlayWnd(VQPlayHandle handle);
VQPLAY_API int VQPlayOpenPlayFileList(VQPlayHandle handle, const void* entries, int count);
VQPLAY_API int VQPlayGetImageiBpp(VQPlayHandle handle);
VQPLAY_API int VQPlayGetTotalFrames(VQPlayHandle handle);
VQPLAY_API int VQPlayGetListFrameNum(VQPlayHandle handle);
VQPLAY_API int VQPlaySetMicPlayVolume(int volume);
VQPLAY_API int VQPlayGetMicPlayVolume(void);
VQPLAY_API int VQPlaySetMicMute(signed char mute);
VQPLAY_API int VQPlayGetMicMute(void);
VQPLAY_API int VQPlayCapturePictureBuf(VQPlayHandle handle, void* buffer, int size);
VQPLAY_API int VQPlayCapturePictureCallUser(VQPlayHandle handle, void* callback, void* user);
VQPLAY_API int VQPlayGetLastError(void);
VQPLAY_API int VQPlayGetCurrentFrameNo(VQPlayHandle handle);

VQPLAY_EXTERN_C_END

#endif

/*
 * The play library's C interface. Library-wide calls need no handle; every other call
 * takes the play handle returned by VQPlayCreatePlayInstance first. A null handle gives
 * -1 unless the function's comment says otherwise, and has no other effect. Results are
 * VQPLAY_OK or a negative VQPLAY_ERR_* value (VQPlayTypes.h) where an entry says no
 * more; an operation the instance's kind does not offer gives VQPLAY_ERR_FAILED. Nothing
 * here throws.
 * Threads: an instance's reading, decoding, drawing and render timers run on workers of
 * the jw_task pool (jw_task.h); status messages (VQPLAY_MSG_*) and the other callbacks
 * come on those workers or on the thread named beside their type (VQPlayTypes.h). A
 * callback must not block and must not stop, close or destroy its own instance.
 * Blocking: most entries only record a request and return. Those that wait say so: the
 * stop, close and destroy entries wait for the instance's tasks to leave (a task leaves
 * after the frame it is handling, so the wait is short but unbounded in principle).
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

/* renderKind: VQPLAY_RENDER_CORE_PROFILE, any other value VQPLAY_RENDER_DEFAULT; read by
   instances created afterwards. drawType is kept, not read; libraryFolder is not read.
   Always VQPLAY_OK. */
VQPLAY_API int VQPlayInitPlayLib(int renderKind, int drawType, const char* libraryFolder);
/* Destroys the timer manager, closes the log and ends the platform's main-queue thread
   once what is queued there has run. Destroy the instances first. 0. */
VQPLAY_API int VQPlayDeinitPlayLib(void);
/* Opens the play-library log for appending when none is open and the path is not empty. */
VQPLAY_API void VQPlayInitLog(const char* path);
VQPLAY_API void VQPlayRegisterPlayInfo(const VQPlayRegisterPlayInfoParam* param);
VQPLAY_API void VQPlayInitMoreInfo(const VQPlayInitMoreInfoParam* param);
/* Returns the stored limit (a negative count is stored as 0). */
VQPLAY_API int VQPlaySetMaxHardwareDecodeNumber(int count);
/* Writes the version text into a buffer of at least 24 bytes; -1 for a null buffer. */
VQPLAY_API int VQPlayGetSDKVesion(char* buffer);
/* Reads the file's information without an instance (blocks for the read): VQPLAY_OK;
   VQPLAY_ERR_FAILED for a null record, a path without its terminator or a file that does
   not open; or the record-file code of a damaged file. */
VQPLAY_API int VQPlayGetFileInfo(VQPlayGetFileInfoParam* param);
/* Kinds VQPLAY_KIND_*; null for any other kind and for kinds not built in. */
VQPLAY_API VQPlayHandle VQPlayCreatePlayInstance(unsigned int kind);
VQPLAY_API VQPlayHandle VQPlayCreatePlayInstanceEx(unsigned int kind);
/* Stops what still runs (play, conversion, reading), waits for its tasks and closes the
   file, then frees the instance. Null: nothing. 0. Using the handle afterwards is
   undefined. */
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
/* Opens a record file (the container by its extension, without regard to case):
   VQPLAY_OK, VQPLAY_ERR_FAILED for a file that does not open, or a record-file code
   (VQPLAY_ERR_PASSWORD, VQPLAY_ERR_INTEGRITY, VQPLAY_ERR_CIPHER, VQPLAY_ERR_DAMAGED). The
   list entries open the first entry that opens (VQPLAY_OK), reporting each one skipped on
   the way with VQPLAY_MSG_LIST_FILE_DONE; when none opens, the last entry's code. */
VQPLAY_API int VQPlayOpenPlayFile(VQPlayHandle handle, const char* path);
VQPLAY_API int VQPlayOpenPlayFileListEx(VQPlayHandle handle, const VQPlayOpenFileListEntry* entries, uint64_t count);
VQPLAY_API int VQPlayNewOpenPlayFileListEx(VQPlayHandle handle, const VQPlayNewOpenPlayFileListExParam* param);
VQPLAY_API int VQPlayNewOpenPlayFileListExV1(VQPlayHandle handle, const VQPlayNewOpenPlayFileListExParamV1* param);
/* Closes the file; a second close does nothing (VQPLAY_OK). */
VQPLAY_API int VQPlayClosePlayFile(VQPlayHandle handle);
VQPLAY_API int VQPlaySetCurPlayedTime(VQPlayHandle handle, uint64_t time);
VQPLAY_API int VQPlaySetCurPlayedTimeEX(VQPlayHandle handle, uint64_t time);
/* Times in microseconds since 1970. The V1 form names the list's file (or
   VQPLAY_FILE_INDEX_BY_TIME). */
VQPLAY_API int VQPlaySetCurPlayedTimeV1(VQPlayHandle handle, const _SetCurPlayedTimeV1Param_* param);
/* Play position in microseconds since 1970; 0 for a null handle. */
VQPLAY_API uint64_t VQPlayGetCurPlayedTime(VQPlayHandle handle);
VQPLAY_API int VQPlayGetPlayFileTimeRange(VQPlayHandle handle, uint64_t* begin, uint64_t* end);
/* The picture of the key frame at or before `time` (microseconds since 1970, to the
   microsecond) of the open file, in ARGB through `info`. It reads the file through a reader
   of its own, so a call while the instance plays (from any thread, several at once) moves
   nothing of what play shows: play goes on from where it stood. */
VQPLAY_API int VQPlayGetPosImage(VQPlayHandle handle, uint64_t time, IMAGE_INFO* info);
/* Entries of the open file's key-frame index: private files and MP4 files written by this
   system; 0 for other files (AVI, MP4 from other programs), no file, or a null handle. */
VQPLAY_API int VQPlayGetKeyFrameCount(VQPlayHandle handle);
VQPLAY_API int VQPlaySeekByKeyFrameIndex(VQPlayHandle handle, int index);
VQPLAY_API int VQPlayStartPlay(VQPlayHandle handle);
/* Waits until the instance's reading and decoding tasks have left. */
VQPLAY_API int VQPlayStopPlay(VQPlayHandle handle);
/* mode: VQPLAY_MODE_*. A network stream played as it comes (the default of
   VQPLAY_KIND_NET_STREAM, see VQPlaySetCushionRange) takes only VQPLAY_MODE_BLACK and the
   way back from it; any other mode gives VQPLAY_ERR_FAILED. The Ex form's argument is a
   VQPLAY_KEY_ONLY_* value. */
VQPLAY_API int VQPlaySetPlayMode(VQPlayHandle handle, int mode);
VQPLAY_API int VQPlaySetPlayModeEx(VQPlayHandle handle, int mode, int argument);
VQPLAY_API int VQPlayGetPlayMode(VQPlayHandle handle);
VQPLAY_API int VQPlayGetFrameRate(VQPlayHandle handle, signed char unused);
VQPLAY_API int VQPlayGetBitRate(VQPlayHandle handle, signed char unused);
VQPLAY_API int VQPlayGetFrameInfo(VQPlayHandle handle, VQPlayFrameInfo* info);
VQPLAY_API int VQPlayGetNetFrameInfo(VQPlayHandle handle, VQPlayFrameInfo* info);
/* A frame record (40-byte header of vq_frame.h and FrameSize payload bytes; length =
   40 + FrameSize) is copied into the instance's queue; null marks the end of the input.
   VQPLAY_OK when taken (or dropped by the play mode), VQPLAY_ERR_FAILED for a malformed
   record or a shortage, VQPLAY_ERR_NOT_STARTED for a group member before its group
   started. Never waits for decoding; a full queue drops its older half (a key frame
   kept). */
VQPLAY_API int VQPlayInputNetFrame(VQPlayHandle handle, __VQ_FRAME_S__* frame, int length);
/* enable 0: a network stream is played as it comes (its default); non-zero: paced with a
   cushion of frames, and play modes are taken. ms is not read. */
VQPLAY_API int VQPlaySetCushionRange(VQPlayHandle handle, signed char enable, int ms);
VQPLAY_API int VQPlayClearFrameBuffer(VQPlayHandle handle);
VQPLAY_API int VQPlayClearTime(VQPlayHandle handle);
/* VQPLAY_FLAG_RESOURCE_SHORTAGE lets VQPLAY_MSG_RESOURCE_SHORTAGE be sent again. */
VQPLAY_API void VQPlayClearFlagEx(VQPlayHandle handle, _VQPLAY_FLAG_ flags);
VQPLAY_API int VQPlayLostPlay(VQPlayHandle handle, const _LostPlayParam_* param);
VQPLAY_API int VQPlayResetPlay(VQPlayHandle handle, const _ResetPlayParam_* param);

/* Messages and callbacks */
/* Keeps a window and message number for window messages, which this platform does not
   send: while a window is set no status message is delivered at all. */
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
/* The part of the picture shown, in the picture's pixels, in this order: `left` columns
   cut away at the left, `right` columns hidden at the right, `top` rows cut away at the
   top, `bottom` rows hidden at the bottom; a value that would leave nothing is ignored.
   (0, width, 0, height) of the picture's own size shows it whole. */
VQPLAY_API int VQPlayAdjustViewArea(VQPlayHandle handle, int left, int right, int top, int bottom);
/* mode: VQPLAY_PROPORTION_*. */
VQPLAY_API void VQPlayRenderActualProportion(VQPlayHandle handle, int mode);
VQPLAY_API int VQPlayWindowInZoomStatus(VQPlayHandle handle); /* 0 for a null handle */
VQPLAY_API int VQPlayRegisterDrawFun(VQPlayHandle handle, VQPlayDrawCallback callback, void* user);
VQPLAY_API int VQPlayRegisterDrawFun_s(VQPlayHandle handle, VQPlayDrawCallback callback, void* user, void* second);
/* callback: a VQPlayWrapperDrawCallback, kept and never called. */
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

/* Capture: the picture on screen, encoded and written (or handed to the callback) before
   the entry returns. VQPLAY_OK when delivered whole; VQPLAY_ERR_FAILED before play
   started, with no picture yet, or when encoding or writing failed. The file's format is
   chosen by its extension; a callback's by `format` (VQPLAY_CAPTURE_*). */
VQPLAY_API int VQPlayCapturePicture(VQPlayHandle handle, const char* path);
/* No instance kind of this system takes it: VQPLAY_ERR_FAILED. */
VQPLAY_API int VQPlayCapturePictureEx(VQPlayHandle handle, const _CapturePictureParamEx_* param);
VQPLAY_API int VQPlayCapturePictureToBuf(VQPlayHandle handle, VQPlayCaptureBufCallback callback, void* user, int format);
/* Every decoded picture to the callback in `format` (VQPLAY_CAPTURE_*) until it is set to
   null; returns at once. */
VQPLAY_API int VQPlaySetCapturePictureCallback(VQPlayHandle handle, int format, VQPlayCaptureCallback callback, void* user);
/* The first picture of the record file `info->recordFile` into the picture file
   `info->pictureFile`, read on its own: the instance's own file and play are left alone. */
VQPLAY_API int VQPlayCreatePicbylocalFile(VQPlayHandle handle, VQFILE_INFOEx* info);

/* Local recording and conversion */
VQPLAY_API int VQPlayStartlocalrecord(VQPlayHandle handle, const char* path, int optionA, int optionB);
VQPLAY_API int VQPlayStartlocalrecordFile(VQPlayHandle handle, VQFILE_INFO* info);
VQPLAY_API int VQPlayStartlocalrecordFileEx(VQPlayHandle handle, VQFILE_INFO_EX* info);
VQPLAY_API int VQPlayStoplocalrecord(VQPlayHandle handle, uint64_t* begin, uint64_t* end);
VQPLAY_API int VQPlaySwitchRecordFile(VQPlayHandle handle, const char* path, int optionA, int optionB);
VQPLAY_API int VQPlaySwitchRecordFileV1(VQPlayHandle handle, const _SwitchRecordFileParam_* param);
/* Conversion into the container of the target's extension, on a worker of the pool; the
   start returns at once (VQPLAY_OK, or VQPLAY_ERR_FAILED for a missing argument, one still
   running, a source that does not open or a target that cannot be made) and the callback
   gets the VQPLAY_CONVERT_* codes. The stop ends it with VQPLAY_CONVERT_FAILED and waits
   until its task has left. A conversion that ends with VQPLAY_CONVERT_FAILED (a stop, a
   failed read or write, times the target cannot hold) removes its unfinished target. */
VQPLAY_API int VQPlayConvertFileStart(VQPlayHandle handle, const char* source, const char* target, void* user,
                                      VQPlayProgressCallback callback);
VQPLAY_API int VQPlayConvertFileStop(VQPlayHandle handle);
VQPLAY_API int VQPlay264ToAviStart(VQPlayHandle handle, const char* source, const char* target, void* user,
                                   VQPlayProgressCallback callback);
VQPLAY_API int VQPlay264ToAviStop(VQPlayHandle handle);

/* Two-way talk */
/* The talk instance: the start takes an AudioTalkConfig_Ex (the short form its first 16
   bytes, the rest zero) and opens the sound input, whose coded frames go to the callback
   of VQPlayRegisterSetDualCallback; VQPLAY_ERR_FAILED for a null configuration or
   VQPLAY_TALK_RECEIVE_ECHO. The device's sound goes in through VQPlayInputNetFrame. */
VQPLAY_API int VQPlayStartDualTalk(VQPlayHandle handle, const void* talkHead16);
VQPLAY_API int VQPlayStartDualTalk_V1(VQPlayHandle handle, AudioTalkConfig_Ex* config);
VQPLAY_API int VQPlayStopDualTalk(VQPlayHandle handle);
/* PCM for a talk started with externalInput set, copied before the call returns;
   VQPLAY_ERR_FAILED without it or for an empty block. */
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

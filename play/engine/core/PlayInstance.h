// The interface behind every play handle. Each per-instance call of the C interface
// forwards to one virtual operation here; the base answers "not supported" (-1, or 0
// where the operation returns a value whose neutral answer is 0), and each instance kind
// overrides what it implements. The order of the operations is the order of the C
// interface's instance calls and stays fixed.
#pragma once

#include <cstdint>

#include "VQPlayTypes.h"

// Works as a set of optional operations: none is pure, so a kind can override a few, and a call
// through a base pointer reaches the override or else the default. The kind number is the one
// field, and there is no lock here, so guarding state against calls from several threads falls to
// the concrete class.
class CPlayInstance {
public:
    using MessageCallback = VQPlayMessageCallback;

    CPlayInstance() = default;
    // Virtual so that deleting through a CPlayInstance pointer runs the derived destructor; for a
    // talk instance that is what closes its audio part.
    virtual ~CPlayInstance();

    // A copy through the base would carry over the kind number and lose the derived part. Deleting
    // it here also rules out implicit copies of the derived classes.
    CPlayInstance(const CPlayInstance&) = delete;
    CPlayInstance& operator=(const CPlayInstance&) = delete;

    // 0 local file, 1 network file, 2 network stream, 3 talk, 4 group, 6 decode only,
    // 7 thumbnail; -1 until a concrete class sets it.
    int Kind() const { return m_nKind; }

    // Slots in the virtual table follow the order of declaration: an operation inserted between
    // two others shifts those behind it, and a caller not rebuilt with the changed header would
    // land in the wrong one.
    virtual int SetNetPlayBufNum(int count);
    virtual int SetPlayWnd(void* window);
    virtual int StartPlay();
    virtual int StopPlay();
    // In CDualTalk's override the length covers the head as well as the payload: with the 40-byte
    // head, a FrameSize of 320 needs a length of at least 360.
    virtual int InputNetFrame(__VQ_FRAME_S__* frame, int length);
    virtual int SetCushionRange(signed char enable, int ms);
    virtual int SetCallbackMessage(void* window, unsigned int message, void* user);
    virtual int SetCallbackMessageEx(MessageCallback callback, void* user);
    virtual int SetCallbackMessageV1(const _SetCallbackMessageV1Param_* param);
    virtual int SetCrossDayCallbackMessageEx(MessageCallback callback, void* user);
    virtual int SetPlayMode(int mode, int argument);
    virtual int GetPlayMode();
    virtual int GetPlayPicSize(int* width, int* height);
    virtual int CapturePicture(const char* path);
    virtual int CapturePictureBuf(VQPlayCaptureBufCallback callback, void* user, int format);
    virtual int CapturePictureEx(const _CapturePictureParamEx_* param);
    // An unsigned time leaves no room for an error code, so 0 can mean "not supported" as well as
    // time zero.
    virtual uint64_t GetCurPlayedTime();
    virtual int SetCurPlayedTime(uint64_t time);
    virtual int SetCurPlayedTimeEx(uint64_t time);
    virtual int SetCurPlayedTimeV1(const _SetCurPlayedTimeV1Param_* param);
    virtual void ReservedOperationA();
    virtual int OpenSound();
    virtual int CloseSound();
    virtual int SetPlayVolume(int volume);
    virtual int GetPlayVolume();
    virtual int SetMute(bool mute);
    virtual int GetMute();
    virtual int OpenPlayFile(const char* path, const char* password, int recordingIndex);
    // A derived class that overrides one of these three overloads hides the other two for calls
    // made through the derived type, unless it adds a using-declaration. Calls through a base
    // pointer still find all three.
    virtual int OpenPlayFileList(const VQPlayOpenFileListEntry* entries, uint64_t count);
    // A bare nullptr fits this overload and the next equally well and does not compile; cast it to
    // the intended parameter type.
    virtual int OpenPlayFileList(const VQPlayNewOpenPlayFileListExParam* param);
    virtual int OpenPlayFileList(const VQPlayNewOpenPlayFileListExParamV1* param);
    virtual int ClosePlayFile();
    virtual int GetPlayFileTimeRange(uint64_t& begin, uint64_t& end);
    virtual int StartDualTalk(AudioTalkConfig_Ex* config);
    virtual int StopDualTalk();
    virtual int RegisterSetDualCallback(VQPlayDualTalkCallback callback, void* user);
    virtual int SendDualTalkData(const char* data, int length);
    virtual int AddSyncPlayInstance(unsigned long handle);
    virtual int DelSyncPlayInstance(unsigned long handle);
    virtual int SetOsdString(int index, const __osd_info_t& info);
    virtual int RemoveOsdstring(int index);
    virtual int GetAllOsdstring(__osd_info_t* infos, bool* used);
    // The last two parameters have the same type, so passing them in the wrong order compiles
    // without a word.
    virtual int RegisterDrawFun(VQPlayDrawCallback callback, void* user, void* second);
    virtual int AdjustViewArea(int left, int top, int right, int bottom);
    virtual int ReservedOperationB();
    virtual int RenderActualProportion(int mode);
    virtual int ReservedOperationC();
    virtual int ReservedOperationD();
    virtual int StartlocalrecordFile(VQFILE_INFO* info);
    virtual int StartlocalrecordFileEx(VQFILE_INFO_EX* info);
    virtual int CreatePicbylocalFile(VQFILE_INFOEx* info);
    virtual int StopLocalRecord(uint64_t& begin, uint64_t& end);
    virtual int SwitchRecordFile(const _SwitchRecordFileParam_* param);
    virtual int GetPosImage(uint64_t time, const char* capturePath, IMAGE_INFO* info);
    // The user pointer stands before the callback here, the reverse of SetCapturePictureCallback
    // and the registering calls.
    virtual int PlayConvertFileStart(const char* source, const char* target, void* user,
                                     VQPlayProgressCallback callback);
    virtual int PlayConvertFileStop();
    virtual int SetCapturePictureCallback(VQPlayCaptureCallback callback, void* user, int format);
    // An override has to repeat signed char exactly: plain char is a distinct type in C++ and
    // would declare a new function. Marking it override, as CDualTalk does with its own, turns
    // such a slip into a compile error.
    virtual int GetFrameRate(signed char unused);
    virtual int GetBitRate(signed char unused);
    virtual int FishSetMode(vqFISHEYE_COMB_TYPE_E mode);
    virtual int FishControl(_FISH_CONTROL_REQ_S_* request);
    virtual int ClearFrameBuffer();
    virtual int ClearTime();
    virtual int ClearFlag(_VQPLAY_FLAG_ flags);
    virtual int RegisterBeforeRenderCallback(VQPlayBeforeRenderCallback callback, void* user);
    virtual int WindowInZoomStatus();
    virtual int GetKeyFrameCount();
    virtual int SeekByKeyFrameIndex(int index);
    // With the callback passed as void*, the compiler can check neither its signature nor a swap
    // with the user pointer.
    virtual int RegisterSdkwrapperDrawCallback(void* callback, void* user);
    virtual int UploadPictureFromMemory(const void* data, int length);
    virtual int DeletePicture(int pictureId);
    virtual int SetColor(const vq_color* color);
    virtual int DrawLine(const vq_rect* rects, int count);
    virtual int DrawRect(const vq_rect* rects, int count);
    virtual int DrawSolidRect(const vq_rect* rects, int count, float alpha);
    virtual int DrawHollowCircle(const vq_rect* rects, int count);
    virtual int DrawText(const char* text, const vq_rect* rect);
    virtual int DrawPicture(int pictureId, const vq_rect* rect, float alpha);
    virtual int RegisterPictureCallback(const PictureCallbackParam* param);
    virtual int SetZoomCallback(const VQPlayZoomCallbackParam* param);
    virtual int RegisterSetAudioDbCallback(VQPlayAudioDbCallback callback, void* user);
    virtual int GetFrameInfo(VQPlayFrameInfo* info);
    virtual int GetNetFrameInfo(VQPlayFrameInfo* info);
    virtual int RegisterManyCallbacks(const VQPlayManyCallbacks* callbacks);
    virtual int SetPlayWndEx(void* window, const _SetPlayWndParam_* param);
    virtual int GetNetPlayBufNum();
    virtual void RenderNotify(uintptr_t value);
    virtual int LostPlay(const _LostPlayParam_* param);
    virtual int ResetPlay(const _ResetPlayParam_* param);
    virtual int SurfaceChange(uintptr_t value);
    virtual int SetScaleSize(int size);
    // A new operation belongs after this one, where it leaves the slots above in place.
    virtual int VideoMouseEvent(int event, float x, float y, float z);

protected:
    // There is no setter: the concrete class assigns it in its constructor, as CDualTalk does, and
    // code that runs earlier, such as this base's constructor, still sees -1.
    int m_nKind = -1;
};

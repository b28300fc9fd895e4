/*
 * Supplies the fallback body of each virtual operation, so that a concrete kind overrides just
 * what it supports and the rest can still be called. The bodies read and write no state and leave
 * their unnamed parameters alone, so null pointers and any order of calls are fine here. The
 * answer is -1 for a refused operation, 0 for five operations where -1 would mislead or a neutral
 * value is wanted, and nothing for the two that return void.
 */
#include "core/PlayInstance.h"

// Every operation a kind does not implement answers its default and does nothing else.

CPlayInstance::~CPlayInstance() = default;

int CPlayInstance::SetNetPlayBufNum(int) { return -1; }
int CPlayInstance::SetPlayWnd(void*) { return -1; }
// CDualTalk does not override this, so a talk instance refuses StartPlay and is started by
// StartDualTalk instead.
int CPlayInstance::StartPlay() { return -1; }
int CPlayInstance::StopPlay() { return -1; }
// The frame is neither read nor kept; the -1 is the caller's sign that the input went nowhere.
int CPlayInstance::InputNetFrame(__VQ_FRAME_S__*, int) { return -1; }
int CPlayInstance::SetCushionRange(signed char, int) { return -1; }
int CPlayInstance::SetCallbackMessage(void*, unsigned int, void*) { return -1; }
int CPlayInstance::SetCallbackMessageEx(MessageCallback, void*) { return -1; }
int CPlayInstance::SetCallbackMessageV1(const _SetCallbackMessageV1Param_*) { return -1; }
int CPlayInstance::SetCrossDayCallbackMessageEx(MessageCallback, void*) { return -1; }
int CPlayInstance::SetPlayMode(int, int) { return -1; }
// The refusal shares the result with the mode, so compare with -1 before using the answer as a
// mode.
int CPlayInstance::GetPlayMode() { return -1; }
// Width and height are not written: a caller that ignores the -1 goes on with whatever its
// variables held before.
int CPlayInstance::GetPlayPicSize(int*, int*) { return -1; }
int CPlayInstance::CapturePicture(const char*) { return -1; }
int CPlayInstance::CapturePictureBuf(VQPlayCaptureBufCallback, void*, int) { return -1; }
int CPlayInstance::CapturePictureEx(const _CapturePictureParamEx_*) { return -1; }
// The return type is unsigned, so -1 would turn into 18446744073709551615 and pass for a time far
// ahead.
uint64_t CPlayInstance::GetCurPlayedTime() { return 0; }
int CPlayInstance::SetCurPlayedTime(uint64_t) { return -1; }
int CPlayInstance::SetCurPlayedTimeEx(uint64_t) { return -1; }
int CPlayInstance::SetCurPlayedTimeV1(const _SetCurPlayedTimeV1Param_*) { return -1; }
void CPlayInstance::ReservedOperationA() {}
int CPlayInstance::OpenSound() { return -1; }
int CPlayInstance::CloseSound() { return -1; }
int CPlayInstance::SetPlayVolume(int) { return -1; }
int CPlayInstance::GetPlayVolume() { return -1; }
int CPlayInstance::SetMute(bool) { return -1; }
// Being non-zero, -1 counts as true in a plain condition and would look like "muted"; check for a
// negative answer first.
int CPlayInstance::GetMute() { return -1; }
int CPlayInstance::OpenPlayFile(const char*, const char*, int) { return -1; }
// The three overloads refuse alike without looking at their arguments, so an empty list and a full
// one get the same answer.
int CPlayInstance::OpenPlayFileList(const VQPlayOpenFileListEntry*, uint64_t) { return -1; }
int CPlayInstance::OpenPlayFileList(const VQPlayNewOpenPlayFileListExParam*) { return -1; }
int CPlayInstance::OpenPlayFileList(const VQPlayNewOpenPlayFileListExParamV1*) { return -1; }
int CPlayInstance::ClosePlayFile() { return -1; }
// Both references keep the caller's values, as they do in StopLocalRecord below; they mean nothing
// after a -1.
int CPlayInstance::GetPlayFileTimeRange(uint64_t&, uint64_t&) { return -1; }
// CDualTalk replaces this operation and the next three. For a kind that does not, the
// configuration is left unread and no audio starts.
int CPlayInstance::StartDualTalk(AudioTalkConfig_Ex*) { return -1; }
int CPlayInstance::StopDualTalk() { return -1; }
int CPlayInstance::RegisterSetDualCallback(VQPlayDualTalkCallback, void*) { return -1; }
int CPlayInstance::SendDualTalkData(const char*, int) { return -1; }
int CPlayInstance::AddSyncPlayInstance(unsigned long) { return -1; }
int CPlayInstance::DelSyncPlayInstance(unsigned long) { return -1; }
int CPlayInstance::SetOsdString(int, const __osd_info_t&) { return -1; }
int CPlayInstance::RemoveOsdstring(int) { return -1; }
int CPlayInstance::GetAllOsdstring(__osd_info_t*, bool*) { return -1; }
int CPlayInstance::RegisterDrawFun(VQPlayDrawCallback, void*, void*) { return -1; }
int CPlayInstance::AdjustViewArea(int, int, int, int) { return -1; }
int CPlayInstance::ReservedOperationB() { return -1; }
int CPlayInstance::RenderActualProportion(int) { return -1; }
// Answers 0, unlike ReservedOperationB above, so a caller that takes 0 for success sees no failure
// from this one or the next.
int CPlayInstance::ReservedOperationC() { return 0; }
int CPlayInstance::ReservedOperationD() { return 0; }
int CPlayInstance::StartlocalrecordFile(VQFILE_INFO*) { return -1; }
int CPlayInstance::StartlocalrecordFileEx(VQFILE_INFO_EX*) { return -1; }
int CPlayInstance::CreatePicbylocalFile(VQFILE_INFOEx*) { return -1; }
int CPlayInstance::StopLocalRecord(uint64_t&, uint64_t&) { return -1; }
int CPlayInstance::SwitchRecordFile(const _SwitchRecordFileParam_*) { return -1; }
int CPlayInstance::GetPosImage(uint64_t, const char*, IMAGE_INFO*) { return -1; }
// The callback is not stored or called, so a caller waiting for progress has just this -1 to tell
// it that no conversion runs.
int CPlayInstance::PlayConvertFileStart(const char*, const char*, void*, VQPlayProgressCallback) { return -1; }
int CPlayInstance::PlayConvertFileStop() { return -1; }
int CPlayInstance::SetCapturePictureCallback(VQPlayCaptureCallback, void*, int) { return -1; }
int CPlayInstance::GetFrameRate(signed char) { return -1; }
int CPlayInstance::GetBitRate(signed char) { return -1; }
int CPlayInstance::FishSetMode(vqFISHEYE_COMB_TYPE_E) { return -1; }
int CPlayInstance::FishControl(_FISH_CONTROL_REQ_S_*) { return -1; }
int CPlayInstance::ClearFrameBuffer() { return -1; }
int CPlayInstance::ClearTime() { return -1; }
int CPlayInstance::ClearFlag(_VQPLAY_FLAG_) { return -1; }
int CPlayInstance::RegisterBeforeRenderCallback(VQPlayBeforeRenderCallback, void*) { return -1; }
// 0 reads as "not zoomed"; a -1 would count as true in a plain condition.
int CPlayInstance::WindowInZoomStatus() { return 0; }
// A count of 0 leaves no index to seek to, which agrees with the -1 of SeekByKeyFrameIndex.
int CPlayInstance::GetKeyFrameCount() { return 0; }
int CPlayInstance::SeekByKeyFrameIndex(int) { return -1; }
int CPlayInstance::RegisterSdkwrapperDrawCallback(void*, void*) { return -1; }
int CPlayInstance::UploadPictureFromMemory(const void*, int) { return -1; }
int CPlayInstance::DeletePicture(int) { return -1; }
int CPlayInstance::SetColor(const vq_color*) { return -1; }
int CPlayInstance::DrawLine(const vq_rect*, int) { return -1; }
int CPlayInstance::DrawRect(const vq_rect*, int) { return -1; }
int CPlayInstance::DrawSolidRect(const vq_rect*, int, float) { return -1; }
int CPlayInstance::DrawHollowCircle(const vq_rect*, int) { return -1; }
int CPlayInstance::DrawText(const char*, const vq_rect*) { return -1; }
int CPlayInstance::DrawPicture(int, const vq_rect*, float) { return -1; }
int CPlayInstance::RegisterPictureCallback(const PictureCallbackParam*) { return -1; }
int CPlayInstance::SetZoomCallback(const VQPlayZoomCallbackParam*) { return -1; }
int CPlayInstance::RegisterSetAudioDbCallback(VQPlayAudioDbCallback, void*) { return -1; }
int CPlayInstance::GetFrameInfo(VQPlayFrameInfo*) { return -1; }
int CPlayInstance::GetNetFrameInfo(VQPlayFrameInfo*) { return -1; }
int CPlayInstance::RegisterManyCallbacks(const VQPlayManyCallbacks*) { return -1; }
int CPlayInstance::SetPlayWndEx(void*, const _SetPlayWndParam_*) { return -1; }
// Here -1 keeps "not supported" apart from a real count of zero, which GetKeyFrameCount does not
// do.
int CPlayInstance::GetNetPlayBufNum() { return -1; }
// With no result to return, an ignored notification leaves the caller no sign of it.
void CPlayInstance::RenderNotify(uintptr_t) {}
int CPlayInstance::LostPlay(const _LostPlayParam_*) { return -1; }
int CPlayInstance::ResetPlay(const _ResetPlayParam_*) { return -1; }
int CPlayInstance::SurfaceChange(uintptr_t) { return -1; }
int CPlayInstance::SetScaleSize(int) { return -1; }
// CDualTalk overrides this with the same -1, so a changed default here would not reach talk
// instances.
int CPlayInstance::VideoMouseEvent(int, float, float, float) { return -1; }

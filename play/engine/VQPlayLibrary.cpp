// Library-wide entries of the C interface: start and stop, configuration, version,
// instance creation, and record files without an instance.
#include <cstring>
#include <string>

#include "util/Base64.h"
#include "BaseRecordFile.h"
#include "decode/FFmpegDecoder.h"
#include "local/LocalFilePlay.h"
#include "core/PlayConfig.h"
#include "core/PlayInstance.h"
#include "PlayInstanceFactory.h"
#include "core/PlayLibState.h"
#include "core/PlayLog.h"
#include "record/RecordFileInput.h"
#include "core/Singleton.h"
#include "core/SysMMTimerMngr.h"
#include "ffmpeg_load.h"
#include "platform/vq_main_queue.h"
#include "VQPlay.h"

namespace {

constexpr char kVersionText[] = "1.UV_VERSION_MINOR.2.48";
static_assert(sizeof kVersionText <= 24, "the version fits the caller's 24 bytes");

VQRecordFileHandle CreateRecordFileForWriting(const char* path)
{
    CBaseRecordFile* file = CreateRecordFileByName(path);
    if (!file)
        return nullptr;
    if (file->Open(path, false, nullptr, true, nullptr, false, 0, nullptr, 0) != VQ_RF_OK) {
        delete file;
        return nullptr;
    }
    return file;
}

} // namespace

extern "C" {

VQPLAY_API int VQPlayInitPlayLib(int renderKind, int drawType, const char*)
{
    // 4 selects the core-profile renderer when an instance builds its renderer.
    CPlayConfig::Instance().m_nRenderKind = renderKind;
    vq::PlayLibState& state = vq::LibState();
    state.drawType = drawType;
    state.pngReady = true;
    // FFmpeg 5.1 registers its codecs by itself: the registration step only sets the flag.
    CFFmpegDecoderBase::LoadDll(nullptr);
    ffmpeg_load::s_ffmpeg_init_success = true; // the fallback readers may use FFmpeg now
    return 0;
}

VQPLAY_API int VQPlayDeinitPlayLib(void)
{
    Singleton<CSysMMTimerMngr>::destroy();
    ffmpeg_load::s_ffmpeg_init_success = false;
    vq::PlayLogClose();
    // No library thread may go on servicing the X connection once the caller is done with
    // the library (it may close its display next); a later post starts the queue again.
    vqplat::main_queue().shutdown();
    return 0;
}

VQPLAY_API void VQPlayInitLog(const char* path)
{
    vq::PlayLogOpen(path);
}

VQPLAY_API void VQPlayRegisterPlayInfo(const VQPlayRegisterPlayInfoParam* param)
{
    if (!param)
        return;
    CPlayConfig& config = CPlayConfig::Instance();
    if (param->text1 && param->text2 && param->text3) {
        config.m_registeredText[0] = param->text1;
        config.m_registeredText[1] = param->text2;
        config.m_registeredText[2] = param->text3;
        config.m_nRegisteredValue = param->value;
    }
    config.m_bHardwareDecode = param->hardwareDecode;
}

VQPLAY_API void VQPlayInitMoreInfo(const VQPlayInitMoreInfoParam* param)
{
    if (param && param->folder)
        CPlayConfig::Instance().m_fisheyeFolder = param->folder;
}

VQPLAY_API int VQPlaySetMaxHardwareDecodeNumber(int count)
{
    return CFFmpegDecoderBase::SetMaxHardwareDecodeNumber(count);
}

VQPLAY_API int VQPlayGetSDKVesion(char* buffer)
{
    if (!buffer)
        return -1;
    std::memcpy(buffer, kVersionText, sizeof kVersionText);
    return 0;
}

VQPLAY_API int VQPlayGetFileInfo(VQPlayGetFileInfoParam* param)
{
    return CLocalFilePlay::GetFileInfo(param);
}

VQPLAY_API VQPlayHandle VQPlayCreatePlayInstance(unsigned int kind)
{
    return vq::CreatePlayInstanceOfKind(kind);
}

VQPLAY_API VQPlayHandle VQPlayCreatePlayInstanceEx(unsigned int kind)
{
    return VQPlayCreatePlayInstance(kind);
}

VQPLAY_API int VQPlayDestroyPlayInstance(VQPlayHandle handle)
{
    delete static_cast<CPlayInstance*>(handle);
    return 0;
}

VQPLAY_API VQRecordFileHandle VQPlayCreateRecordFile(const char* path)
{
    return CreateRecordFileForWriting(path);
}

VQPLAY_API VQRecordFileHandle VQPlayCreateRecordFileV1(const char* path, const VQPlayCreateRecordFileV1Param* param)
{
    VQRecordFileHandle handle = CreateRecordFileForWriting(path);
    if (handle && param && param->streamKey)
        static_cast<CBaseRecordFile*>(handle)->SetStreamKey(vq::Base64Decode(param->streamKey));
    return handle;
}

VQPLAY_API int VQPlayInputRecordFile(VQRecordFileHandle file, __VQ_FRAME_S__* frame, int length)
{
    if (!file || !frame || length == 0)
        return -1;
    return vq::InputRecordFileFrame(static_cast<CBaseRecordFile*>(file), frame, length);
}

VQPLAY_API int VQPlayDestroyRecordFile(VQRecordFileHandle file)
{
    if (file) {
        auto* recordFile = static_cast<CBaseRecordFile*>(file);
        recordFile->Close();
        delete recordFile;
    }
    return 0;
}

VQPLAY_API int VQPlayFreeFrame(__VQ_PICTURE_S__*)
{
    // Pictures are handed out only by decoding instances, none of which is built in yet.
    return 0;
}

} // extern "C"

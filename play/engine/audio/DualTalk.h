// The talk instance (kind 3): captures microphone sound (from the input queue, or PCM
// handed in by the caller), codes it into sound frames for the registered callback, and
// plays sound frames received from the device when the receive mode asks for it. It has
// no frame queue, decoder or renderer: one audio part is all it holds.
#pragma once

#include "audio/AudioRenderWrapper.h"
#include "core/PlayInstance.h"

class CDualTalk final : public CPlayInstance {
public:
    static constexpr int kReceiveModePlay = VQPLAY_TALK_RECEIVE_PLAY;

    CDualTalk();
    ~CDualTalk() override;

    // 0; -4 for encode type 10 (nothing starts); -1 for a null configuration or receive
    // mode 2 (the echo mode).
    int StartDualTalk(AudioTalkConfig_Ex* config) override;
    int StopDualTalk() override;
    int RegisterSetDualCallback(VQPlayDualTalkCallback callback, void* user) override;
    int SendDualTalkData(const char* data, int length) override;
    int InputNetFrame(__VQ_FRAME_S__* frame, int length) override;
    int SetPlayVolume(int volume) override;
    int GetPlayVolume() override;
    int SetMute(bool mute) override;
    int GetMute() override;
    int RegisterSetAudioDbCallback(VQPlayAudioDbCallback callback, void* user) override;
    int RegisterManyCallbacks(const VQPlayManyCallbacks* callbacks) override;
    int VideoMouseEvent(int event, float x, float y, float z) override;

    AudioRenderWrapper& Audio() { return m_audio; }

private:
    AudioRenderWrapper m_audio;
};

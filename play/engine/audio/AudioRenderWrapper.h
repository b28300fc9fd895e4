// The audio part of a play instance: the player that sound frames of the stream go to,
// the recorder of two-way talk, and the volume, mute and callbacks that outlive them.
// The stream player hands each sound frame of its queue to Update while sound is open;
// OpenSound and CloseSound map onto Open and Close.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "audio/BaseAudio.h"

class AudioRenderWrapper {
public:
    static constexpr int kDefaultVolume = 50;

    AudioRenderWrapper() = default;
    ~AudioRenderWrapper();
    AudioRenderWrapper(const AudioRenderWrapper&) = delete;
    AudioRenderWrapper& operator=(const AudioRenderWrapper&) = delete;

    // Plays one sound frame (40-byte header, then FrameSize payload bytes, which the
    // caller has checked are there). Creates the player on the first frame and rebuilds
    // it when the channels, bits or sample rate change. 0, or -1 for a refused frame.
    int Update(const __VQ_FRAME_S__* frame);

    // Opens the audio part: -4 when the talk encode type is 10, else starts the recorder
    // (when there is one) and returns 0.
    int Open();
    // Stops every sound object; forgets the frame format and the receive mode; volume 50,
    // mute off.
    void Close();

    // Two-way talk.
    // Creates the recorder when missing (1 channel, 16 bits, 8000 Hz, A-law when its
    // format is still unset) and gives it the frame callback.
    int RegisterCallback(BaseAudio::FrameCallback callback, void* user);
    // Stores the talk settings and prepares the recorder's coded format. -1 for the echo
    // mode (receive mode 2), which has no echo-cancelling object to run on.
    int ConfigureTalk(const AudioTalkConfig_Ex& config);
    // Hands PCM to the recorder's capture worker: -1 without a recorder or when the
    // capture comes from the input queue.
    int SendTalkData(const char* data, int length);
    int ReceiveMode() const { return m_receiveMode; }

    int SetVolume(int volume);
    int GetVolume();
    int SetMute(bool mute);
    int GetMute();
    void SetLevelCallback(BaseAudio::LevelCallback callback, void* user);
    void SetCallbackSet(const VQPlayManyCallbacks& callbacks);

    // For observation by tests and the benchmark.
    BaseAudio* Player();
    BaseAudio* Recorder();

private:
    std::mutex m_lock; // the object pointers and the settings below
    std::unique_ptr<BaseAudio> m_recorder;
    std::unique_ptr<BaseAudio> m_player;
    int m_channels = 0;
    int m_bits = 0;
    int m_sampleRate = 0;
    int m_encodeType = 1;
    std::atomic<int> m_receiveMode{0};
    int m_secondMode = 0;
    int m_volume = kDefaultVolume;
    bool m_mute = false;
    int m_externalInput = 0;
    VQPlayManyCallbacks m_callbacks{};
};

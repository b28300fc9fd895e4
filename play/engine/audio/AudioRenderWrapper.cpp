/*
 * Ties one player and one recorder to the settings of a play instance. Sound frames enter through
 * Update, which creates or restarts the player and passes the frame to its UpdateInside; talk is
 * set up by ConfigureTalk or RegisterCallback, started by Open and, with external input, fed by
 * SendTalkData. m_lock guards the pointers and settings, while slow calls on the objects mostly
 * run after it is released.
 */
#include "audio/AudioRenderWrapper.h"

#include <new>

#include "audio/AppleAudioPlay.h"
#include "audio/AppleAudioRecord.h"

namespace {
constexpr int kReceiveModeEcho = VQPLAY_TALK_RECEIVE_ECHO;
} // namespace

AudioRenderWrapper::~AudioRenderWrapper()
{
    Close();
}

BaseAudio* AudioRenderWrapper::Player()
{
    // The returned pointer stays valid after the lock is released, because an object once made is
    // kept until the wrapper is destroyed. Close stops the objects but does not delete them.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_player.get();
}

BaseAudio* AudioRenderWrapper::Recorder()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_recorder.get();
}

int AudioRenderWrapper::Update(const __VQ_FRAME_S__* frame)
{
    if (!frame)
        return -1;
    const VQAudioHead& audio = frame->frame_head.AudioHead;
    BaseAudio* player = nullptr;
    bool restart = false;
    int volume = kDefaultVolume;
    bool mute = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The stored format starts as zeros and returns to zeros in Close, so the first frame with
        // a real format counts as a change. It creates the player, or restarts the one kept from
        // before.
        const bool formatChanged = audio.Channels != m_channels || audio.BitsPerSample != m_bits ||
                                   static_cast<int>(audio.SampleRate) != m_sampleRate;
        if (formatChanged) {
            m_channels = audio.Channels;
            m_bits = audio.BitsPerSample;
            m_sampleRate = static_cast<int>(audio.SampleRate);
            if (m_player) {
                restart = true;
            } else {
                std::unique_ptr<BaseAudio> created(new (std::nothrow) AppleAudioPlay());
                if (created) {
                    // A new player takes over the volume, mute and callbacks that were set before
                    // it existed.
                    created->SetVolume(m_volume);
                    created->SetMute(m_mute);
                    created->SetCallbackSet(m_callbacks);
                    m_player = std::move(created);
                }
            }
        }
        // The pointer and settings are copied here so that the restart and decoding below do not
        // hold m_lock and block the other methods.
        player = m_player.get();
        volume = m_volume;
        mute = m_mute;
    }
    if (!player)
        return -1;
    if (restart) {
        // BaseAudio::Stop clears the remembered codec and format, so UpdateInside takes both
        // afresh from this frame. Without it the player would keep the old sample rate.
        player->Stop();
        player->Start();
        // Closing the queue put the player's volume back to its default; the instance's
        // own settings stay in force, so a muted stream stays muted.
        player->SetVolume(volume);
        player->SetMute(mute);
    }
    // UpdateInside takes no lock itself; the caller must hold the player's lock around it.
    vq_mutex_guard guard(player->Lock());
    return player->UpdateInside(frame);
}

int AudioRenderWrapper::Open()
{
    BaseAudio* recorder;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_encodeType == vq::kAudioCodeAac)
            return -4;
        recorder = m_recorder.get();
    }
    if (recorder)
        recorder->Start(); // a queue that does not open leaves the talk running without frames
    return 0;
}

void AudioRenderWrapper::Close()
{
    BaseAudio* recorder;
    BaseAudio* player;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        recorder = m_recorder.get();
        player = m_player.get();
    }
    // Stop waits for the recorder's worker to end, so it runs without m_lock. A callback on that
    // worker that called into this wrapper would otherwise wait for the lock while Close waited
    // for the worker.
    if (recorder)
        recorder->Stop();
    if (player)
        player->Stop();
    std::lock_guard<std::mutex> lock(m_lock);
    // The zeroed format makes the next frame restart the player that is kept.
    m_channels = m_bits = m_sampleRate = 0;
    m_receiveMode = 0;
    m_volume = kDefaultVolume;
    m_mute = false;
}

int AudioRenderWrapper::RegisterCallback(BaseAudio::FrameCallback callback, void* user)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_recorder) {
        m_recorder.reset(new (std::nothrow) AppleAudioRecord());
        if (!m_recorder)
            return -1;
    }
    // The default applies only while the format is unset, so a format stored earlier by
    // ConfigureTalk stays in force.
    if (m_recorder->EncodeFormatIsZero())
        m_recorder->SetEncodeFormat(1, 16, 8000, vq::kAudioCodeAlaw);
    m_recorder->SetFrameCallback(callback, user);
    return 0;
}

int AudioRenderWrapper::ConfigureTalk(const AudioTalkConfig_Ex& config)
{
    // The echo mode serves both directions with one echo-cancelling object, which is not
    // built: receive mode 2 is refused rather than running a talk that captures nothing.
    if (config.receiveMode == kReceiveModeEcho)
        return -1;
    std::lock_guard<std::mutex> lock(m_lock);
    m_externalInput = config.externalInput;
    m_receiveMode = config.receiveMode;
    m_secondMode = config.secondMode;
    if (!m_recorder) {
        m_recorder.reset(new (std::nothrow) AppleAudioRecord());
        if (!m_recorder)
            return -1;
    }
    // Types other than AAC and G.726 fall back to A-law: 37 stays 37, while 2 becomes 1. AAC is
    // kept as it is, so that Open can refuse it.
    int type = vq::kAudioCodeAlaw;
    if (config.encodeType == vq::kAudioCodeAac || vq::IsG726Code(config.encodeType))
        type = config.encodeType;
    m_encodeType = type;
    m_recorder->SetEncodeFormat(1, config.bitsPerSample, config.sampleRate, type);
    m_recorder->SetExternalInput(config.externalInput);
    return 0;
}

int AudioRenderWrapper::SendTalkData(const char* data, int length)
{
    if (!data || length <= 0)
        return -1;
    BaseAudio* recorder;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        recorder = m_recorder.get();
        // Pushed PCM is taken only when ConfigureTalk chose external input; otherwise it would mix
        // with the sound from the input queue.
        if (!recorder || !m_externalInput)
            return -1;
    }
    std::vector<uint8_t> block;
    try {
        // The worker reads the block later, when the caller's buffer may be gone, so the bytes are
        // copied.
        block.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    recorder->HandOver(std::move(block));
    return 0;
}

int AudioRenderWrapper::SetVolume(int volume)
{
    BaseAudio* player;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The value is stored even without a player, so that Update can give it to one created or
        // restarted later.
        m_volume = volume;
        player = m_player.get();
    }
    if (player)
        player->SetVolume(volume);
    return 0;
}

int AudioRenderWrapper::GetVolume()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The player's own value comes first; the stored one answers only until a player exists.
    return m_player ? m_player->GetVolume() : m_volume;
}

int AudioRenderWrapper::SetMute(bool mute)
{
    BaseAudio* player;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_mute = mute;
        player = m_player.get();
    }
    if (player)
        player->SetMute(mute);
    return 0;
}

int AudioRenderWrapper::GetMute()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_player ? m_player->GetMute() : (m_mute ? 1 : 0);
}

void AudioRenderWrapper::SetLevelCallback(BaseAudio::LevelCallback callback, void* user)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_recorder)
        m_recorder->SetLevelCallback(callback, user);
    if (m_player)
        m_player->SetLevelCallback(callback, user);
}

void AudioRenderWrapper::SetCallbackSet(const VQPlayManyCallbacks& callbacks)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_callbacks = callbacks;
}

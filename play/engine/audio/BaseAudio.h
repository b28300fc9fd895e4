// A sound object: the format state, the codecs and buffers of one direction, the capture
// worker and the framing of coded sound. The player (kind 2) decodes received sound
// frames to 16-bit PCM and plays it in 960-byte chunks; the recorder (kind 4) measures
// and codes captured or handed-in PCM and gathers the coded packs into sound frames for
// the frame callback. The subclasses bring the audio queue of their direction.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/AudioCodecs.h"
#include "sync/CSysEvent.h"
#include "audio/VQAudioBuffer.h"
#include "VQPlayTypes.h"
#include "vq_frame.h"
#include "sync/vq_mutex.h"

class BaseAudio {
public:
    enum Kind { kPlayer = 2, kRecorder = 4 };

    // PCM bytes per played chunk and per coded pack (60 ms of 8 kHz mono 16-bit sound).
    static constexpr int kPackBytes = 960;
    // Playing starts once this much PCM is buffered (120 ms at 8 kHz mono 16-bit).
    static constexpr int kPrimingBytes = 1920;
    // Coded packs gather into frames of about this many bytes (header included).
    static constexpr int kFrameTarget = 1400;
    static constexpr int kPackHeadBytes = 4;
    static constexpr int kAudioBufferCount = 20;
    // The largest sound payload taken: a frame buffer's customary capacity.
    static constexpr uint32_t kMaxSoundFrameBytes = VQ_FRAME_BUFFER_CAPACITY - VQ_FRAME_HEAD_SIZE;

    using FrameCallback = VQPlayDualTalkCallback;
    using LevelCallback = VQPlayAudioDbCallback;
    // Sees captured PCM before it is coded; 1 lets it be coded.
    using CaptureHook = std::function<int(const uint8_t* pcm, size_t bytes)>;
    // Receives every played chunk.
    using ReferenceHook = std::function<void(const uint8_t* pcm, size_t bytes)>;

    explicit BaseAudio(int kind);
    virtual ~BaseAudio();
    BaseAudio(const BaseAudio&) = delete;
    BaseAudio& operator=(const BaseAudio&) = delete;

    virtual int PlayPcm(const uint8_t* data, int length);
    virtual int SetVolume(int volume);
    virtual int GetVolume();
    virtual int SetMute(bool mute);
    virtual int GetMute();
    virtual int SetSampleRate(int rate);
    virtual int Open() = 0;
    virtual int Close() = 0;

    int Kind() const { return m_kind; }

    // Priming and enabled on; a recorder starts its capture worker and, unless the PCM is
    // handed in, its input queue. Returns Open's result, or 0.
    int Start();
    // Enabled off; closes the queue, stops the capture worker (waiting for it), drops the
    // handed-in blocks and every buffer, priming on, the PCM format forgotten.
    int Stop();

    // Decodes one sound frame (the payload follows the 40-byte header) and plays what is
    // buffered once primed. 0, or -1 for a refused frame (pack length 0 or not dividing
    // the frame, code 10 or 200, a decoder failure, a decode callback failure).
    int UpdateInside(const __VQ_FRAME_S__* frame);
    // The lock that Update of the audio part holds around UpdateInside.
    vq_mutex& Lock() { return m_lock; }

    // Recorder side.
    // Format of the coded sound; encode type 1 (A-law), 36-39 (G.726) or 10 (nothing is
    // coded). Any other type is stored as it is and codes nothing (-1 per pack).
    void SetEncodeFormat(int channels, int bitsPerSample, int sampleRate, int encodeType);
    bool EncodeFormatIsZero() const;
    int EncodeType() const { return m_encodeType; }
    void SetExternalInput(int externalInput) { m_externalInput = externalInput; }
    int ExternalInput() const { return m_externalInput; }
    void SetFrameCallback(FrameCallback callback, void* user);
    void SetLevelCallback(LevelCallback callback, void* user);
    void SetCallbackSet(const VQPlayManyCallbacks& callbacks);
    void SetCaptureHook(CaptureHook hook);
    void SetReferenceHook(ReferenceHook hook);

    // Hands over a block of PCM for the capture worker without waiting: taken when the
    // object is enabled, its worker runs and its list is free at this moment, otherwise
    // dropped.
    void HandOver(std::vector<uint8_t>&& block);
    // Measures and codes a block of captured PCM (input queue thread or capture worker).
    void CaptureProcess(const uint8_t* pcm, size_t bytes);

    // The capture worker on the pool; `arg` is the object.
    static intptr_t HandleRecordThreadFun(void* arg);

    // Level of a chunk of 16-bit samples, 0 for silence, 100 at full scale.
    static int Level(const uint8_t* pcm, size_t bytes);

protected:
    // Format of the PCM side (player: from the first sound frame).
    int m_pcmChannels = 0;
    int m_pcmBits = 0;
    int m_pcmRate = 0;
    // Format of the coded side.
    int m_encChannels = 0;
    int m_encBits = 0;
    int m_encRate = 0;

    void StopWorker();

private:
    bool UsesLock() const { return m_kind != kRecorder; }
    void PrepareDecoder(int code);
    int DecodePacks(const __VQ_FRAME_S__* frame, const uint8_t* payload, uint32_t packs, uint32_t packLen,
                    uint32_t skip);
    int DecodeWithCallback(const __VQ_FRAME_S__* frame, const uint8_t* pack, uint32_t bytes, uint32_t room);
    int PlayBuffered(const __VQ_FRAME_S__* frame);
    void PlayChunks();
    void EncodeBlock(const uint8_t* pcm, size_t bytes);
    int EncodePack(const uint8_t* pcm);
    void SendFrame(int total, int coded);
    void ReportLevel(const uint8_t* pcm, size_t bytes);
    void StartWorker();
    void RunWorker();
    void ClearPending();

    const int m_kind;
    int m_encodeType = 0;
    VQAudioBuffer m_encoderInput;
    VQAudioBuffer m_pcm;
    bool m_priming = true;

    std::mutex m_callbackLock;
    FrameCallback m_frameCallback = nullptr;
    void* m_frameUser = nullptr;
    LevelCallback m_levelCallback = nullptr;
    void* m_levelUser = nullptr;

    vq::G711Codec m_alawDecoder{true};
    vq::G711Codec m_ulawDecoder{false};
    vq::G711Codec m_alawEncoder{true};
    std::unique_ptr<vq::G726Codec> m_g726Decoder;
    std::unique_ptr<vq::G726Codec> m_g726Encoder;
    bool m_aacMarker = false;
    bool m_flacMarker = false;
    int m_code = -1; // code of the stream being decoded

    std::vector<uint8_t> m_outFrame;
    size_t m_outPos = VQ_FRAME_HEAD_SIZE;
    uint32_t m_frameCounter = 0;
    bool m_printedRecord = false;

    std::atomic<bool> m_enabled{true};
    vq_mutex m_lock;

    std::atomic<bool> m_workerRunning{false};
    CSysEvent m_wake{0, 0};
    CSysEvent m_done{1, 1};
    std::mutex m_pendingLock;
    std::deque<std::vector<uint8_t>> m_pending;
    VQAudioBuffer m_capture;

    int m_packBytes = kPackBytes;
    VQPlayManyCallbacks m_callbacks{};
    std::vector<uint8_t> m_decodeIn;
    std::vector<uint8_t> m_decodeOut;
    std::vector<uint8_t> m_pcmOutFrame;
    std::vector<int16_t> m_samples;
    int m_externalInput = 0;
    CaptureHook m_captureHook;
    ReferenceHook m_referenceHook;
};

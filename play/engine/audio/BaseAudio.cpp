/*
 * Decodes stream frames to PCM for a player, and codes captured PCM into frames for a recorder. On
 * the play side UpdateInside checks a frame, DecodePacks fills m_pcm, and PlayBuffered passes it
 * to a callback or to PlayPcm in fixed packs. On the capture side CaptureProcess, EncodeBlock and
 * EncodePack gather coded packs in m_outFrame until SendFrame delivers them. PCM from outside
 * arrives through HandOver and is worked off by a worker thread. Start must come before data, and
 * Stop empties the buffers.
 */
#include "audio/BaseAudio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "jw_task.h"
#include "toolkit/vq_byte_order.h"
#include "toolkit/vq_frame_head.h"

namespace {

constexpr size_t kOutFrameCapacity = VQ_FRAME_HEAD_SIZE + 2048;
constexpr uint16_t kPackHeadMark = 256; // bytes 00 01
constexpr size_t kMinPcmReserve = 4096;

uint64_t NowMicrosecondsOfMs()
{
    // The clock is cut to whole milliseconds before scaling, so the result counts microseconds in
    // steps of 1000: 1234 ms gives 1234000.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<uint64_t>(ms) * 1000u;
}

} // namespace

BaseAudio::BaseAudio(int kind) : m_kind(kind), m_outFrame(kOutFrameCapacity, 0) {}

BaseAudio::~BaseAudio()
{
    StopWorker();
}

// These defaults serve kinds without a sound output; a class that plays overrides them.
int BaseAudio::PlayPcm(const uint8_t*, int) { return -1; }
int BaseAudio::SetVolume(int) { return -1; }
int BaseAudio::GetVolume() { return -1; }
int BaseAudio::SetMute(bool) { return -1; }
int BaseAudio::GetMute() { return -1; }
int BaseAudio::SetSampleRate(int) { return 0; }

int BaseAudio::Start()
{
    if (UsesLock())
        m_lock.lock();
    m_priming = true;
    m_enabled = true;
    if (UsesLock())
        m_lock.unlock();
    // The worker and the queue start after m_lock is released, because their threads take that
    // lock in CaptureProcess. With external input no queue is opened and blocks arrive through
    // HandOver.
    if (m_kind == kRecorder) {
        StartWorker();
        if (!m_externalInput)
            return Open();
    }
    return 0;
}

int BaseAudio::Stop()
{
    // Clearing the flag first makes UpdateInside, EncodeBlock and HandOver turn new data away
    // while the rest is taken down.
    m_enabled = false;
    if (UsesLock())
        m_lock.lock();
    Close();
    if (UsesLock())
        m_lock.unlock();
    // The worker may need m_lock to finish its current pack, so waiting for it with the lock held
    // would deadlock. Pending blocks are cleared only after it has ended, when nothing else will
    // take them.
    StopWorker();
    ClearPending();
    if (UsesLock())
        m_lock.lock();
    m_encoderInput.retrieveAll();
    m_pcm.retrieveAll();
    m_capture.retrieveAll();
    // Packs of an unfinished frame are dropped; the next pack is written right behind the space
    // kept for the frame head.
    m_outPos = VQ_FRAME_HEAD_SIZE;
    m_priming = true;
    // A zero rate and the code -1 mark the format and codec as unknown, so the next frame sets
    // both.
    m_pcmChannels = m_pcmBits = m_pcmRate = 0;
    m_code = -1;
    if (UsesLock())
        m_lock.unlock();
    return 0;
}

// ---- decoding ----

void BaseAudio::PrepareDecoder(int code)
{
    m_aacMarker = code == vq::kAudioCodeAac;
    m_flacMarker = code == vq::kAudioCodeFlac;
    // Only G.726 needs a decoder built for its bit rate; the G.711 decoders already exist as
    // members. If spandsp refuses the state, the pointer stays null and DecodePacks rejects the
    // frames.
    if (vq::IsG726Code(code)) {
        auto decoder = std::make_unique<vq::G726Codec>(vq::G726BitRate(code));
        m_g726Decoder = decoder->valid() ? std::move(decoder) : nullptr;
    }
}

int BaseAudio::UpdateInside(const __VQ_FRAME_S__* frame)
{
    if (!frame)
        return -1;
    // A stopped object swallows the frame and reports success, so a late frame is not an error to
    // the caller.
    if (!m_enabled)
        return 0;
    const VQFrameHead& head = frame->frame_head;
    const uint32_t packLen = head.AudioHead.PackLen;
    // Only whole packs are taken; the payload must fit the largest frame buffer.
    if (packLen == 0 || head.FrameSize % packLen != 0 || head.FrameSize > kMaxSoundFrameBytes)
        return -1;

    // PCM left from the previous codec is discarded and buffering starts again. With a decode
    // callback set, no built-in decoder is prepared.
    if (head.Codec != m_code) {
        m_code = head.Codec;
        m_pcm.retrieveAll();
        m_priming = true;
        if (!m_callbacks.audioDecode) {
            PrepareDecoder(m_code);
            std::printf("[BaseAudio ch:%d this:%p] ===tolvan [audio play]:channel:%d, bit_per_sample:%d, "
                        "sample_rate:%d, encode:%d\n",
                        head.Channel, static_cast<void*>(this), head.AudioHead.Channels,
                        head.AudioHead.BitsPerSample, static_cast<int>(head.AudioHead.SampleRate), m_code);
        }
    }
    // The output format is taken once and then kept until Stop clears it. A caller that sees the
    // format change must therefore restart the object.
    if (m_pcmRate == 0) {
        m_pcmChannels = head.AudioHead.Channels;
        m_pcmBits = head.AudioHead.BitsPerSample;
        m_pcmRate = static_cast<int>(head.AudioHead.SampleRate);
        m_priming = true;
    }

    const uint32_t packs = head.FrameSize / packLen;
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(frame) + VQ_FRAME_HEAD_SIZE;
    // Eight bytes per coded byte is the largest built-in growth: G.726 at 16 kbit/s packs four
    // samples into a byte, and each becomes two bytes of PCM.
    m_pcm.ensureWritableBytes(std::max<size_t>(8u * static_cast<size_t>(head.FrameSize), kMinPcmReserve));

    // A pack head (00 01, then the pack's half length less 2) leads every pack when the
    // first one carries it.
    uint32_t skip = 0;
    // For a pack of 244 bytes with 240 coded bytes the head holds 120, and 244 / 2 = 122 = 120 +
    // 2. The size test comes first so that the head bytes are read only when they exist.
    if (head.FrameSize >= static_cast<uint32_t>(kPackHeadBytes) && payload[0] == 0 && payload[1] == 1 &&
        packLen / 2 == static_cast<uint32_t>(vq::LoadLe16(payload + 2)) + 2u)
        skip = kPackHeadBytes;

    const int decoded = DecodePacks(frame, payload, packs, packLen, skip);
    if (decoded != 0)
        return decoded;
    return PlayBuffered(frame);
}

int BaseAudio::DecodePacks(const __VQ_FRAME_S__* frame, const uint8_t* payload, uint32_t packs, uint32_t packLen,
                           uint32_t skip)
{
    // A head is recognised only when packLen is at least 4, so this subtraction does not wrap.
    const uint32_t bytes = packLen - skip; // coded bytes per pack
    // A decode callback replaces the built-in decoders for every codec. It gets one pack at a
    // time, and the first failure ends the frame.
    if (m_callbacks.audioDecode) {
        const uint64_t room = 8u * static_cast<uint64_t>(frame->frame_head.FrameSize);
        for (uint32_t i = 0; i < packs; ++i) {
            if (DecodeWithCallback(frame, payload + static_cast<size_t>(i) * packLen + skip, bytes,
                                   static_cast<uint32_t>(room)) != 0)
                return -1;
        }
        return 0;
    }
    // These two codes have no built-in decoder, so a frame with packs is refused and an empty one
    // passes.
    if (m_code == vq::kAudioCodeAac || m_code == vq::kAudioCodeFlac)
        return packs > 0 ? -1 : 0;
    const bool g711 = m_code == vq::kAudioCodeAlaw || m_code == vq::kAudioCodeUlaw;
    if (!g711 && !vq::IsG726Code(m_code))
        return 0; // not a code this player decodes
    if (vq::IsG726Code(m_code) && !m_g726Decoder)
        return packs > 0 ? -1 : 0;
    // G.726 at 16 kbit/s gives four samples per byte, G.711 one.
    m_samples.resize(std::max<size_t>(m_samples.size(), static_cast<size_t>(bytes) * 4u));
    for (uint32_t i = 0; i < packs; ++i) {
        const uint8_t* pack = payload + static_cast<size_t>(i) * packLen + skip;
        int count = 0;
        if (bytes > 0) {
            if (m_code == vq::kAudioCodeAlaw)
                count = m_alawDecoder.Decode(m_samples.data(), pack, static_cast<int>(bytes));
            else if (m_code == vq::kAudioCodeUlaw)
                count = m_ulawDecoder.Decode(m_samples.data(), pack, static_cast<int>(bytes));
            else
                count = m_g726Decoder->Decode(m_samples.data(), pack, static_cast<int>(bytes));
        }
        // One bad pack fails the whole frame, but the PCM of the packs before it stays in m_pcm.
        if (count <= 0)
            return -1;
        m_pcm.append(m_samples.data(), static_cast<size_t>(count) * 2u);
    }
    return 0;
}

int BaseAudio::DecodeWithCallback(const __VQ_FRAME_S__* frame, const uint8_t* pack, uint32_t bytes, uint32_t room)
{
    // The input is a frame head followed by one pack; the output is a frame head, an int length,
    // then room for PCM. Both buffers only grow and are reused from pack to pack.
    const size_t inSize = VQ_FRAME_HEAD_SIZE + static_cast<size_t>(bytes);
    const size_t outSize = VQ_FRAME_HEAD_SIZE + sizeof(int) + static_cast<size_t>(room);
    if (m_decodeIn.size() < inSize)
        m_decodeIn.resize(inSize);
    if (m_decodeOut.size() < outSize)
        m_decodeOut.resize(outSize);
    VQFrameHead head = frame->frame_head;
    // The copied head must describe the single pack handed over, not the whole frame.
    head.FrameSize = bytes;
    std::memcpy(m_decodeIn.data(), &head, VQ_FRAME_HEAD_SIZE);
    if (bytes)
        std::memcpy(m_decodeIn.data() + VQ_FRAME_HEAD_SIZE, pack, bytes);
    std::memcpy(m_decodeOut.data(), &head, VQ_FRAME_HEAD_SIZE);
    int length = 0;
    // The length is zeroed first, so a callback that reports success without setting it is caught
    // by the check below.
    std::memcpy(m_decodeOut.data() + VQ_FRAME_HEAD_SIZE, &length, sizeof length);
    const int result = m_callbacks.audioDecode(reinterpret_cast<const __VQ_FRAME_S__*>(m_decodeIn.data()),
                                               reinterpret_cast<__VQ_FRAME_S__*>(m_decodeOut.data()),
                                               m_callbacks.user);
    std::memcpy(&length, m_decodeOut.data() + VQ_FRAME_HEAD_SIZE, sizeof length);
    // The length must stay below the room: a payload of 480 bytes gives 3840, so 3839 is accepted
    // and 3840 refused. Testing for less than 1 first keeps a negative length out of the unsigned
    // comparison.
    if (result != 0 || length < 1 || static_cast<uint64_t>(length) >= room)
        return -1;
    m_pcm.append(m_decodeOut.data() + VQ_FRAME_HEAD_SIZE + sizeof(int), static_cast<size_t>(length));
    return 0;
}

int BaseAudio::PlayBuffered(const __VQ_FRAME_S__* frame)
{
    // Playback waits until enough PCM is collected to ride out uneven arrival. After that it runs
    // on without waiting until Stop or a change of codec or format sets the flag again.
    if (m_priming && m_pcm.readableBytes() < static_cast<size_t>(kPrimingBytes))
        return 0;
    m_priming = false;
    // The callback's result decides what happens to the PCM: 0 means it was taken, 1 means it is
    // also to be played here, and any other value drops it and fails the frame.
    if (m_kind == kPlayer && m_callbacks.pcmOut) {
        const size_t pcmBytes = m_pcm.readableBytes();
        const size_t size = VQ_FRAME_HEAD_SIZE + sizeof(int) + pcmBytes;
        if (m_pcmOutFrame.size() < size)
            m_pcmOutFrame.resize(size);
        VQFrameHead head = frame->frame_head;
        // FrameSize covers the length field as well, so 960 bytes of PCM with a 4-byte int give
        // 964.
        head.FrameSize = static_cast<uint32_t>(sizeof(int) + pcmBytes);
        std::memcpy(m_pcmOutFrame.data(), &head, VQ_FRAME_HEAD_SIZE);
        const int length = static_cast<int>(pcmBytes);
        std::memcpy(m_pcmOutFrame.data() + VQ_FRAME_HEAD_SIZE, &length, sizeof length);
        if (pcmBytes)
            std::memcpy(m_pcmOutFrame.data() + VQ_FRAME_HEAD_SIZE + sizeof(int), m_pcm.peek(), pcmBytes);
        const int result =
            m_callbacks.pcmOut(reinterpret_cast<const __VQ_FRAME_S__*>(m_pcmOutFrame.data()), m_callbacks.user);
        if (result == 0) {
            m_pcm.retrieveAll();
            return 0;
        }
        if (result != 1) {
            m_pcm.retrieveAll();
            return -1;
        }
    }
    PlayChunks();
    return 0;
}

void BaseAudio::PlayChunks()
{
    // Only whole packs are played and the rest waits for the next frame: 2000 bytes give two packs
    // of 960 and leave 80.
    while (m_pcm.readableBytes() >= static_cast<size_t>(kPackBytes)) {
        PlayPcm(m_pcm.peek(), kPackBytes);
        // The reference hook sees the same bytes that were just played, so it must run before
        // hasRead releases them.
        if (m_referenceHook)
            m_referenceHook(m_pcm.peek(), kPackBytes);
        m_pcm.hasRead(kPackBytes);
    }
}

// ---- capture and coding ----

void BaseAudio::SetEncodeFormat(int channels, int bitsPerSample, int sampleRate, int encodeType)
{
    m_encChannels = channels;
    m_encBits = bitsPerSample;
    m_encRate = sampleRate;
    m_encodeType = encodeType;
    m_packBytes = encodeType == vq::kAudioCodeAac ? 0 : kPackBytes;
    // The old encoder belongs to the former bit rate and is dropped even when the new type needs
    // none. If a new one cannot be made, EncodePack fails on the null pointer.
    m_g726Encoder.reset();
    if (vq::IsG726Code(encodeType)) {
        auto encoder = std::make_unique<vq::G726Codec>(vq::G726BitRate(encodeType));
        if (encoder->valid())
            m_g726Encoder = std::move(encoder);
    }
}

bool BaseAudio::EncodeFormatIsZero() const
{
    return m_encChannels == 0 && m_encBits == 0 && m_encRate == 0 && m_encodeType == 0;
}

void BaseAudio::SetFrameCallback(FrameCallback callback, void* user)
{
    // The callback and its user pointer change under one lock, so a reader never pairs a new
    // function with an old pointer.
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_frameCallback = callback;
    m_frameUser = user;
}

void BaseAudio::SetLevelCallback(LevelCallback callback, void* user)
{
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_levelCallback = callback;
    m_levelUser = user;
}

void BaseAudio::SetCallbackSet(const VQPlayManyCallbacks& callbacks)
{
    if (UsesLock())
        m_lock.lock();
    m_callbacks = callbacks;
    if (UsesLock())
        m_lock.unlock();
}

void BaseAudio::SetCaptureHook(CaptureHook hook) { m_captureHook = std::move(hook); }
void BaseAudio::SetReferenceHook(ReferenceHook hook) { m_referenceHook = std::move(hook); }

int BaseAudio::Level(const uint8_t* pcm, size_t bytes)
{
    // The level is the mean absolute sample on a decibel scale, where 96 dB maps to 100. A mean of
    // 6553 gives about -20 dB, then 76 * 100 / 96, which is cut to 79. The loudest possible mean,
    // 32768, gives 93, and a mean of 1 gives 0.
    const size_t count = bytes / 2;
    if (count == 0)
        return 0;
    int64_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const int16_t s = static_cast<int16_t>(vq::LoadLe16(pcm + 2 * i));
        // The sample is widened before negation because 32768, the size of the lowest sample, does
        // not fit in 16 bits.
        sum += s < 0 ? -static_cast<int64_t>(s) : s;
    }
    const int64_t mean = sum * 2 / static_cast<int64_t>(bytes);
    // Silence returns early, since the logarithm of zero is minus infinity.
    if (mean == 0)
        return 0;
    return static_cast<int>((20.0 * std::log10(static_cast<double>(mean) / 65535.0) + 96.0) * 100.0 / 96.0);
}

void BaseAudio::ReportLevel(const uint8_t* pcm, size_t bytes)
{
    LevelCallback callback;
    void* user;
    {
        // The pair is copied and the call made without the lock, so a callback may itself set a
        // new callback.
        std::lock_guard<std::mutex> lock(m_callbackLock);
        callback = m_levelCallback;
        user = m_levelUser;
    }
    if (callback)
        callback(Level(pcm, bytes), user);
}

void BaseAudio::CaptureProcess(const uint8_t* pcm, size_t bytes)
{
    if (UsesLock())
        m_lock.lock();
    // The hook decides whether a block is coded: only the result 1 lets it through, and without a
    // hook every block passes. The lock, where used, is held through coding and through the frame
    // callback that may follow.
    if (!m_captureHook || m_captureHook(pcm, bytes) == 1)
        EncodeBlock(pcm, bytes);
    if (UsesLock())
        m_lock.unlock();
}

void BaseAudio::EncodeBlock(const uint8_t* pcm, size_t bytes)
{
    if (!m_enabled)
        return;
    m_encoderInput.append(pcm, bytes);
    // Blocks may have any size; bytes short of a full pack stay in m_encoderInput for the next
    // call.
    while (m_encoderInput.readableBytes() >= static_cast<size_t>(kPackBytes)) {
        ReportLevel(m_encoderInput.peek(), kPackBytes);
        if (EncodePack(m_encoderInput.peek()) != 0) {
            // Dropping the buffered input keeps a pack that cannot be coded from being tried again
            // with the next block.
            m_encoderInput.retrieveAll();
            return;
        }
        m_encoderInput.hasRead(kPackBytes);
    }
}

int BaseAudio::EncodePack(const uint8_t* pcm)
{
    constexpr int kSamples = kPackBytes / 2;
    m_samples.resize(std::max<size_t>(m_samples.size(), kSamples));
    // Copying into m_samples gives the encoder properly aligned 16-bit samples, which a byte
    // buffer does not promise.
    std::memcpy(m_samples.data(), pcm, kPackBytes);
    uint8_t* pack = m_outFrame.data() + m_outPos;
    uint8_t* coded = pack + kPackHeadBytes;
    int codedLength = 0;
    if (m_encodeType == vq::kAudioCodeAlaw)
        codedLength = m_alawEncoder.Encode(coded, m_samples.data(), kSamples);
    else if (vq::IsG726Code(m_encodeType) && m_g726Encoder)
        codedLength = m_g726Encoder->Encode(coded, m_samples.data(), kSamples);
    else if (m_encodeType == vq::kAudioCodeAac)
        codedLength = 0; // nothing is coded
    else
        return -1;
    // m_outPos has not moved yet, so a failed pack leaves the frame gathered so far as it was.
    if (codedLength <= 0)
        return -1;
    vq::StoreLe16(pack, kPackHeadMark);
    // Half the coded length is stored: 480 samples in A-law give 480 bytes and the value 240, in a
    // pack of 484. This is the head that UpdateInside looks for.
    vq::StoreLe16(pack + 2, static_cast<uint16_t>(codedLength / 2));
    m_outPos += static_cast<size_t>(kPackHeadBytes + codedLength);

    // The total includes the 40-byte frame head, because m_outPos starts behind it: one A-law pack
    // gives 40 + 484 = 524.
    const int total = static_cast<int>(m_outPos);
    // A frame of exactly the target size waits for one more pack.
    if (total > kFrameTarget || (total < kFrameTarget && total + codedLength > kFrameTarget))
        SendFrame(total, codedLength);
    return 0;
}

void BaseAudio::SendFrame(int total, int coded)
{
    FrameCallback callback;
    void* user;
    {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        callback = m_frameCallback;
        user = m_frameUser;
    }
    if (callback) {
        // The last pack's length, head included, goes into PackLen and stands for every pack of
        // the frame; a receiver divides the payload by it.
        const VQAudioHead sound{static_cast<uint32_t>(m_encRate), static_cast<uint8_t>(m_encChannels),
                                static_cast<uint8_t>(m_encBits), static_cast<uint16_t>(coded + kPackHeadBytes)};
        const VQFrameHead head =
            vq::MakeAudioFrameHead(VQ_FRAME_A, static_cast<uint8_t>(m_encodeType), ++m_frameCounter,
                               static_cast<uint32_t>(total - VQ_FRAME_HEAD_SIZE), NowMicrosecondsOfMs(), sound);
        std::memcpy(m_outFrame.data(), &head, sizeof head);
        if (!m_printedRecord) {
            m_printedRecord = true;
            std::printf("[BaseAudio ch:0 this:%p] ===tolvan [audio record]:channel:%d, bit_per_sample:%d, "
                        "sample_rate:%d, encode:%d\n",
                        static_cast<void*>(this), m_encChannels, m_encBits, m_encRate, m_encodeType);
        }
        // The frame lies in a buffer that the next pack overwrites, so the callback must copy
        // whatever it wants to keep.
        callback(total, reinterpret_cast<const char*>(m_outFrame.data()), user);
    }
    // The position goes back even without a callback; otherwise packs would pile up past the end
    // of m_outFrame.
    m_outPos = VQ_FRAME_HEAD_SIZE;
}

// ---- capture worker ----

void BaseAudio::HandOver(std::vector<uint8_t>&& block)
{
    // Without a running worker nothing would ever take the block.
    if (m_enabled && m_workerRunning && m_pendingLock.try_lock()) {
        m_pending.push_back(std::move(block));
        m_pendingLock.unlock();
    }
    m_wake.SetEvent();
}

void BaseAudio::ClearPending()
{
    std::lock_guard<std::mutex> lock(m_pendingLock);
    m_pending.clear();
}

void BaseAudio::StartWorker()
{
    // The exchange lets only one caller start a worker; a second Start finds the flag set and
    // leaves.
    if (m_workerRunning.exchange(true))
        return;
    // The event is reset before the task exists, so a signal left from an earlier run cannot end
    // the wait in StopWorker too soon. If the task is refused, the flag and the event are put
    // back.
    m_done.ResetEvent();
    if (jw_task_add(&BaseAudio::HandleRecordThreadFun, this) != 0) {
        m_workerRunning = false;
        m_done.SetEvent();
    }
}

void BaseAudio::StopWorker()
{
    // Only the caller that clears the flag waits for the worker. The flag falls before the wake so
    // that the worker sees it on waking. The worker itself must not call this, as it would wait
    // for its own end.
    if (!m_workerRunning.exchange(false))
        return;
    m_wake.SetEvent();
    m_done.WaitEvent(CSysEvent::kInfinite);
}

intptr_t BaseAudio::HandleRecordThreadFun(void* arg)
{
    static_cast<BaseAudio*>(arg)->RunWorker();
    return 0;
}

void BaseAudio::RunWorker()
{
    while (m_workerRunning) {
        m_wake.WaitEvent(CSysEvent::kInfinite);
        // A stop also wakes the worker, which then leaves without touching the blocks still
        // pending.
        if (!m_workerRunning)
            break;
        std::deque<std::vector<uint8_t>> blocks;
        {
            std::lock_guard<std::mutex> lock(m_pendingLock);
            // Swapping the whole list out keeps the lock short, so HandOver seldom finds it taken.
            blocks.swap(m_pending);
        }
        for (const std::vector<uint8_t>& block : blocks)
            m_capture.append(block.data(), block.size());
        // Blocks are joined and cut into packs again: a block of 1000 bytes gives one pack of 960,
        // and 40 bytes wait for the next.
        while (m_capture.readableBytes() >= static_cast<size_t>(kPackBytes)) {
            ReportLevel(m_capture.peek(), kPackBytes);
            CaptureProcess(m_capture.peek(), kPackBytes);
            m_capture.hasRead(kPackBytes);
        }
    }
    m_workerRunning = false;
    // This signal must come last: StopWorker may return at once and the object may be destroyed,
    // so no member may be used after it.
    m_done.SetEvent();
}

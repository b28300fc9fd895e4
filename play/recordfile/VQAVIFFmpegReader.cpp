/*
 * Turns demuxed packets into frame records, one per NextFrame call, after Open has succeeded.
 * NextFrame reads packets in a loop, gets a time from PacketTime and lets BuildVideo or BuildAudio
 * assemble header and payload in m_frame, which is then copied to the caller. Packets of other
 * streams, and sound or pictures met before a key packet, are dropped on the way. SeekByTime
 * closes that key gate again, so reading after a seek restarts the same way as after opening.
 */
#include "VQAVIFFmpegReader.h"
#include "toolkit/vq_adts.h"
#include "toolkit/vq_ffmpeg_input.h"
#include "toolkit/vq_frame_head.h"

#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "vq_frame.h"

#define VQ_AVI_LOG(fmt, ...) std::printf("[%s], L:%d " fmt "\n", "VQ_AVI", __LINE__, ##__VA_ARGS__)

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// These fixed values fill synthesised headers whatever the stream declares, so 30 is not a
// measured rate.
constexpr uint8_t kSynthFrameRate = 30;
constexpr uint8_t kSynthReserved = 78;
constexpr uint16_t kSynthPictureFlags = 1; // no fisheye
constexpr uint8_t kSynthBitsPerSample = 16;

// The pointer holds only while the vector has at least a header's worth of bytes and is not
// reallocated.
VQFrameHead* Head(std::vector<unsigned char>& frame) { return reinterpret_cast<VQFrameHead*>(frame.data()); }

} // namespace

CVQAVIFFmpegReader::~CVQAVIFFmpegReader()
{
    // Close logs and fails on an input that is not open, so the destructor asks first.
    if (m_input.IsOpen())
        Close();
}

int CVQAVIFFmpegReader::Open(const char* path)
{
    if (!m_input.Open(path))
        return -1;
    const int64_t duration = m_input.Format()->duration;
    // FFmpeg's container duration is already in microseconds; an unknown one is kept as 0.
    m_durationUs = duration != AV_NOPTS_VALUE ? duration : 0;
    return 0;
}

int CVQAVIFFmpegReader::Close()
{
    if (!m_input.IsOpen()) {
        VQ_AVI_LOG("There is no call open");
        return -1;
    }
    m_input.Close();
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<unsigned char>().swap(m_frame);
    return 0;
}

// Prefers the presentation time, then the decoding time, then the time of the last frame built.
// With a time base of 1/25, a pts of 50 gives 2000000; negative times become 0.
uint64_t CVQAVIFFmpegReader::PacketTime(const AVPacket* pkt) const
{
    int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts == AV_NOPTS_VALUE)
        return m_lastTime;
    const int64_t us = av_rescale_q(ts, m_input.Format()->streams[pkt->stream_index]->time_base, kMicroseconds);
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

bool CVQAVIFFmpegReader::BuildVideo(const AVPacket* pkt, uint64_t timeUs)
{
    const size_t size = static_cast<size_t>(pkt->size);
    ++m_videoCount;
    // A chunk of this system's own AVI files carries its frame header at its end.
    if (size >= VQ_FRAME_HEAD_SIZE) {
        VQFrameHead own;
        // Copied out because the header can start at an unaligned address inside the chunk.
        std::memcpy(&own, pkt->data + size - VQ_FRAME_HEAD_SIZE, sizeof own);
        if (std::memcmp(own.Magic, VQ_FRAME_MAGIC_PLAIN, 4) == 0) {
            // The header moves from the end to the front, so the record is as long as the chunk:
            // 1040 bytes give 40 of header and 1000 of payload. Size and times are replaced; the
            // other header fields stay as stored.
            m_frame.assign(VQ_FRAME_HEAD_SIZE + size - VQ_FRAME_HEAD_SIZE, 0);
            own.FrameSize = static_cast<uint32_t>(size - VQ_FRAME_HEAD_SIZE);
            own.Time = own.Time2 = timeUs;
            std::memcpy(m_frame.data(), &own, sizeof own);
            std::memcpy(m_frame.data() + VQ_FRAME_HEAD_SIZE, pkt->data, size - VQ_FRAME_HEAD_SIZE);
            return true;
        }
    }
    m_frame.assign(VQ_FRAME_HEAD_SIZE + size, 0);
    const vq::FfmpegStreams& in = m_input.Streams();
    const VQVideoHead video{static_cast<uint16_t>(in.width), static_cast<uint16_t>(in.height), kSynthFrameRate,
                            kSynthReserved, kSynthPictureFlags};
    *Head(m_frame) = vq::MakeVideoFrameHead((pkt->flags == AV_PKT_FLAG_KEY) ? VQ_FRAME_I : VQ_FRAME_P,
                                            in.videoCodec, m_videoCount,
                                            static_cast<uint32_t>(size), timeUs, video);
    if (size)
        std::memcpy(m_frame.data() + VQ_FRAME_HEAD_SIZE, pkt->data, size);
    return true;
}

bool CVQAVIFFmpegReader::BuildAudio(const AVPacket* pkt, uint64_t timeUs)
{
    const size_t size = static_cast<size_t>(pkt->size);
    const vq::FfmpegStreams& in = m_input.Streams();
    const bool aac = in.audioCodec == VQ_ACODEC_AAC;
    // AAC travels in ADTS framing; the other codecs in packs with a 4-byte pack head.
    const size_t prefix = aac ? (vq_has_adts_header(pkt->data, size) ? 0 : kAdtsHeaderSize) : 4;
    const size_t frameSize = size + prefix;
    if (frameSize > 0xFFFF)
        return false; // a pack length is 16 bits: such a packet cannot be carried
    ++m_audioCount;
    m_frame.assign(VQ_FRAME_HEAD_SIZE + frameSize, 0);
    const VQAudioHead sound{static_cast<uint32_t>(in.sampleRate), static_cast<uint8_t>(in.channels), kSynthBitsPerSample,
                            static_cast<uint16_t>(frameSize)};
    *Head(m_frame) = vq::MakeAudioFrameHead(VQ_FRAME_A, in.audioCodec, m_audioCount,
                                            static_cast<uint32_t>(frameSize), timeUs, sound);
    unsigned char* p = m_frame.data() + VQ_FRAME_HEAD_SIZE;
    if (!aac) {
        p[0] = 0x00;
        p[1] = 0x01;
        // The pack head holds half the sound's byte count, low byte first: 320 bytes give 160,
        // stored as A0 00.
        p[2] = static_cast<unsigned char>((size / 2) & 0xFF);
        p[3] = static_cast<unsigned char>((size / 2) >> 8);
    } else if (prefix) {
        // A rate without an ADTS index still gets the escape value, as before.
        const int index = vq_adts_sampling_index(in.sampleRate);
        if (!vq_write_adts_header(p, in.aacProfile & 3, index < 0 ? 15 : index, in.channels, size))
            return false;
    }
    if (size)
        std::memcpy(p + prefix, pkt->data, size);
    return true;
}

int CVQAVIFFmpegReader::NextFrame(unsigned char* frame, int& size)
{
    if (!m_input.IsOpen() || !frame)
        return -1;
    const vq::FfmpegStreams& in = m_input.Streams();
    for (;;) {
        AVPacket* pkt = m_input.ReadPacket();
        if (!pkt)
            return -1;
        bool built = false;
        const uint64_t timeUs = PacketTime(pkt);
        if (pkt->stream_index == in.video) {
            const bool key = pkt->flags == AV_PKT_FLAG_KEY;
            if (key)
                m_keySeen = true;
            if (m_keySeen)
                built = BuildVideo(pkt, timeUs);
        } else if (pkt->stream_index == in.audio && m_keySeen) {
            built = BuildAudio(pkt, timeUs);
        }
        // The builders copied what they need into m_frame, so the packet can be released before
        // the result is looked at.
        av_packet_unref(pkt);
        if (!built)
            continue;
        m_lastTime = timeUs;
        // A negative capacity is refused before the cast, which would turn it into a huge one.
        if (size < 0 || m_frame.size() > static_cast<size_t>(size))
            return -1;
        std::memcpy(frame, m_frame.data(), m_frame.size());
        size = static_cast<int>(m_frame.size());
        return 0;
    }
}

int CVQAVIFFmpegReader::SeekByTime(unsigned long long timeUs)
{
    if (!m_input.IsOpen())
        return -1;
    const AVStream* st = m_input.VideoStream();
    // Clamped first, since a larger value would turn negative in the signed type.
    const int64_t us = timeUs > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(timeUs);
    const int64_t ts = av_rescale_q(us, kMicroseconds, st->time_base);
    if (av_seek_frame(m_input.Format(), m_input.Streams().video, ts, AVSEEK_FLAG_BACKWARD) < 0)
        return -1;
    // The count continues from the target in stream ticks, not from the key frame actually
    // reached; the next picture gets this value plus one.
    m_videoCount = static_cast<uint32_t>(ts);
    m_keySeen = false; // hand out frames again from a key frame
    return 0;
}

void CVQAVIFFmpegReader::GetTimeRange(unsigned long long& begin, unsigned long long& end) const
{
    begin = 0;
    end = m_durationUs > 0 ? static_cast<unsigned long long>(m_durationUs) : 0;
    VQ_AVI_LOG(" beginTime:%lld  endTime:%lld", static_cast<long long>(begin), static_cast<long long>(end));
}

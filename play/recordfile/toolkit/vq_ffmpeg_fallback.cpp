#include "toolkit/vq_ffmpeg_fallback.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "toolkit/vq_adts.h"
#include "toolkit/vq_byte_order.h"
#include "toolkit/vq_frame_head.h"
#include "toolkit/vq_parameter_sets.h"
#include "vq_frame.h"

namespace vq {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};
// What a built video header says of the picture: the stream's frame rate (this one when
// the file gives none), the reserved byte and picture flags "no fisheye".
constexpr uint8_t kUnknownFrameRate = 30;
constexpr uint8_t kBuiltReserved = 78;
constexpr uint16_t kBuiltPictureFlags = 1;
constexpr uint8_t kBuiltBitsPerSample = 16;
// Bits 1 and 7 of a frame's flags mean nothing to a reader that builds the header.
constexpr uint8_t kFlagsCleared = 0x82;
constexpr size_t kUnitLengthSize = 4;
constexpr size_t kPackHeadSize = 4;
constexpr size_t kMaxPackLength = 0xFFFF; // a pack length is 16 bits
// Reordering puts a picture at most 16 pictures from its place; even at a picture a
// second that is well within this.
constexpr int64_t kMaxCompositionOffsetUs = 20000000;

// Rewrites length-prefixed units (4-byte big-endian lengths) into start-code form, in
// place of the lengths; the sizes stay the same. False for a length that runs past the
// packet or fewer than 4 bytes left before its end.
bool LengthPrefixedToStartCodes(const uint8_t* in, size_t size, uint8_t* out)
{
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < kUnitLengthSize)
            return false;
        const uint32_t len = LoadBe32(in + pos);
        if (uint64_t(len) > size - pos - kUnitLengthSize)
            return false;
        out[pos] = out[pos + 1] = out[pos + 2] = 0;
        out[pos + 3] = 1;
        std::memcpy(out + pos + kUnitLengthSize, in + pos + kUnitLengthSize, len);
        pos += kUnitLengthSize + len;
    }
    return true;
}

// A configuration record ("avcC", "hvcC") starts with version 1; start-code
// configurations start with a zero byte.
bool IsConfigurationRecord(const AVCodecParameters* par)
{
    return par->extradata && par->extradata_size > 0 && par->extradata[0] == 1;
}

// The stream's frame rate as the header's whole frames per second (30000/1001 is 30): a
// writer of another container takes it from there.
uint8_t StreamFrameRate(AVFormatContext* fmt, AVStream* st)
{
    const AVRational rate = av_guess_frame_rate(fmt, st, nullptr);
    if (rate.num <= 0 || rate.den <= 0)
        return kUnknownFrameRate;
    const int64_t whole = (int64_t(rate.num) + rate.den / 2) / rate.den;
    return whole < 1 ? 1 : whole > UINT8_MAX ? UINT8_MAX : uint8_t(whole);
}

} // namespace

bool FfmpegFallbackReader::Open(const char* path)
{
    if (!m_input.Open(path))
        return false;
    AVFormatContext* fmt = m_input.Format();
    AVStream* st = m_input.VideoStream();
    const AVCodecParameters* par = st->codecpar;
    // An MP4 whose sample tables FFmpeg could not index (counts beyond what it can hold)
    // has nothing to play: refused like a damaged file.
    if (std::strstr(fmt->iformat->name, "mp4") && avformat_index_get_entries_count(st) <= 0) {
        std::printf("[%s], L:%d no samples in the video stream\n", m_rules.tag, __LINE__);
        Close();
        return false;
    }
    m_containerUs = fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0 ? uint64_t(fmt->duration) : 0;
    m_videoMs = st->duration > 0 ? uint64_t(av_rescale_q(st->duration, st->time_base, AVRational{1, 1000})) : 0;
    m_frameRate = StreamFrameRate(fmt, st);
    // Other tools often keep the parameter sets only in the decoder configuration; they
    // go in front of every key frame that lacks them. A configuration that cannot be
    // read leaves the frames as they are.
    const uint8_t codec = m_input.Streams().videoCodec;
    const bool units = codec != VQ_CODEC_MJPEG;
    m_lengthPrefixed = units && (m_rules.lengthPrefixedVideo || IsConfigurationRecord(par));
    m_paramSets.clear();
    if (units && par->extradata && par->extradata_size > 0)
        Mp4ParameterSetsToAnnexB(par->extradata, size_t(par->extradata_size), codec == VQ_CODEC_H265, &m_paramSets);
    return true;
}

void FfmpegFallbackReader::Close()
{
    m_input.Close();
}

uint64_t FfmpegFallbackReader::PacketTime(const AVPacket* pkt)
{
    const AVRational base = m_input.Format()->streams[pkt->stream_index]->time_base;
    int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (pkt->stream_index == m_input.Streams().video && pkt->pts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE) {
        // A presentation time further from the decoding time than any reordering needs
        // comes from a damaged or hostile composition offset: from then on the file's
        // pictures take their decoding times.
        const __int128 offset = static_cast<__int128>(pkt->pts) - pkt->dts;
        const bool fits = offset >= -INT32_MAX && offset <= INT32_MAX;
        const int64_t offsetUs = fits ? av_rescale_q(int64_t(offset), base, kMicroseconds) : INT64_MAX;
        if (offsetUs > kMaxCompositionOffsetUs || offsetUs < -kMaxCompositionOffsetUs)
            m_decodeOrder = true;
        if (m_decodeOrder)
            ts = pkt->dts;
    }
    if (ts == AV_NOPTS_VALUE)
        return m_lastTime;
    const int64_t us = av_rescale_q(ts, base, kMicroseconds);
    return us > 0 ? uint64_t(us) : 0;
}

bool FfmpegFallbackReader::Next(std::vector<uint8_t>& frame)
{
    if (!m_input.IsOpen())
        return false;
    const FfmpegStreams& in = m_input.Streams();
    for (;;) {
        AVPacket* pkt = m_input.ReadPacket();
        if (!pkt)
            return false;
        const uint64_t timeUs = PacketTime(pkt);
        // What the file's edit cuts away (pictures only decoded for the ones after them,
        // a sound encoder's first frames) is marked as decoded only for reference.
        const bool cut = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0;
        const int flags = pkt->flags & ~AV_PKT_FLAG_DISCARD;
        enum { kSkipped, kMade, kFailed } outcome = kSkipped;
        if (pkt->stream_index == in.video) {
            const bool key = m_rules.keyFlagExact ? flags == AV_PKT_FLAG_KEY : (flags & AV_PKT_FLAG_KEY) != 0;
            if (key)
                m_keySeen = true;
            if (m_keySeen || !m_rules.startAtKeyFrame)
                outcome = BuildVideo(pkt, key, timeUs, frame) ? kMade : kFailed;
        } else if (pkt->stream_index == in.audio && (m_keySeen || !m_rules.startAtKeyFrame)) {
            outcome = BuildSound(pkt, timeUs, frame) ? kMade : kFailed;
        }
        av_packet_unref(pkt);
        if (outcome == kSkipped)
            continue;
        if (outcome == kFailed)
            return false;
        if (cut)
            reinterpret_cast<VQFrameHead*>(frame.data())->Flags |= VQ_FRAME_FLAG_REFERENCE_ONLY;
        m_lastTime = timeUs;
        return true;
    }
}

bool FfmpegFallbackReader::BuildVideo(const AVPacket* pkt, bool key, uint64_t timeUs, std::vector<uint8_t>& frame)
{
    const FfmpegStreams& in = m_input.Streams();
    const size_t size = size_t(pkt->size);
    ++m_videoCount;
    // A frame larger than any frame buffer is refused before anything is allocated.
    if (uint64_t(size) + VQ_FRAME_HEAD_SIZE + m_paramSets.size() > uint64_t(VQ_FRAME_BUFFER_CAPACITY))
        return false;
    VQFrameHead head = MakeVideoFrameHead(
        key ? VQ_FRAME_I : VQ_FRAME_P, in.videoCodec, m_videoCount, uint32_t(size), timeUs,
        VQVideoHead{uint16_t(in.width), uint16_t(in.height), m_frameRate, kBuiltReserved, kBuiltPictureFlags});
    // A packet of this system's own files (an AVI chunk, an MP4 sample after a format
    // change) carries the frame's own header in its last 40 bytes.
    size_t payload = size;
    if (size >= VQ_FRAME_HEAD_SIZE && std::memcmp(pkt->data + size - VQ_FRAME_HEAD_SIZE, VQ_FRAME_MAGIC_PLAIN, 4) == 0) {
        std::memcpy(&head, pkt->data + size - VQ_FRAME_HEAD_SIZE, VQ_FRAME_HEAD_SIZE);
        payload = size - VQ_FRAME_HEAD_SIZE;
        head.FrameSize = uint32_t(payload);
        head.Time = head.Time2 = timeUs;
    }
    head.Flags &= uint8_t(~kFlagsCleared);

    frame.resize(VQ_FRAME_HEAD_SIZE + size);
    uint8_t* out = frame.data() + VQ_FRAME_HEAD_SIZE;
    if (!m_lengthPrefixed) {
        if (size)
            std::memcpy(out, pkt->data, size);
    } else if (!LengthPrefixedToStartCodes(pkt->data, size, out)) {
        std::printf("[%s], L:%d video data error\n", m_rules.tag, __LINE__);
        return false;
    }
    frame.resize(VQ_FRAME_HEAD_SIZE + payload); // the trailer lies inside the last unit
    const bool hevc = in.videoCodec == VQ_CODEC_H265;
    if (key && !m_paramSets.empty() && !PayloadHasSequenceParameterSet(out, payload, hevc)) {
        frame.insert(frame.begin() + VQ_FRAME_HEAD_SIZE, m_paramSets.begin(), m_paramSets.end());
        head.FrameSize = uint32_t(payload + m_paramSets.size());
    }
    std::memcpy(frame.data(), &head, VQ_FRAME_HEAD_SIZE);
    return true;
}

bool FfmpegFallbackReader::BuildSound(const AVPacket* pkt, uint64_t timeUs, std::vector<uint8_t>& frame)
{
    const FfmpegStreams& in = m_input.Streams();
    const size_t size = size_t(pkt->size);
    const bool aac = in.audioCodec == VQ_ACODEC_AAC;
    // AAC travels in ADTS framing; the other codecs in packs with a 4-byte pack head.
    const size_t prefix = aac ? (vq_has_adts_header(pkt->data, size) ? 0 : kAdtsHeaderSize) : kPackHeadSize;
    const size_t frameSize = size + prefix;
    if (frameSize > kMaxPackLength)
        return false;
    frame.assign(VQ_FRAME_HEAD_SIZE + frameSize, 0);
    uint8_t* p = frame.data() + VQ_FRAME_HEAD_SIZE;
    if (!aac) {
        p[0] = 0x00;
        p[1] = 0x01;
        StoreLe16(p + 2, uint16_t(size / 2));
    } else if (prefix) {
        // The ADTS profile is the object type minus one, as FFmpeg numbers AAC profiles;
        // profiles beyond that field (HE-AAC) are read through their low-complexity core.
        // A rate without an ADTS index gets the escape value.
        const int profile = in.aacProfile >= 0 && in.aacProfile <= 3 ? in.aacProfile : 1;
        const int index = vq_adts_sampling_index(in.sampleRate);
        if (!vq_write_adts_header(p, profile, index < 0 ? 15 : index, in.channels, size))
            return false;
    }
    if (size)
        std::memcpy(p + prefix, pkt->data, size);
    ++m_audioCount;
    const VQAudioHead sound{uint32_t(in.sampleRate), uint8_t(in.channels), kBuiltBitsPerSample, uint16_t(frameSize)};
    const VQFrameHead head =
        MakeAudioFrameHead(VQ_FRAME_A, in.audioCodec, m_audioCount, uint32_t(frameSize), timeUs, sound);
    std::memcpy(frame.data(), &head, VQ_FRAME_HEAD_SIZE);
    return true;
}

bool FfmpegFallbackReader::SeekByTime(unsigned long long timeUs)
{
    const AVStream* st = m_input.VideoStream();
    if (!st)
        return false;
    const int64_t us = timeUs > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : int64_t(timeUs);
    // Rounded down: a time between two ticks must not reach the later one's key frame.
    const int64_t ts = av_rescale_q_rnd(us, kMicroseconds, st->time_base, AV_ROUND_DOWN);
    if (av_seek_frame(m_input.Format(), m_input.Streams().video, ts, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    if (m_rules.seekSetsVideoFrameCount)
        m_videoCount = uint32_t(ts);
    m_keySeen = false; // frames start again at a key frame where the rules ask it
    return true;
}

} // namespace vq

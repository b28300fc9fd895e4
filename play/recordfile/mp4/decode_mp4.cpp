#include "mp4/decode_mp4.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "mp4/mp4_parameter_sets.h"
#include "toolkit/vq_adts.h"
#include "toolkit/vq_byte_order.h"
#include "toolkit/vq_frame_head.h"

namespace {

constexpr const char* kTag = "VQ_MP4";

uint64_t ToMicroseconds(int64_t ts, AVRational tb)
{
    if (ts == AV_NOPTS_VALUE || ts < 0)
        return 0;
    return uint64_t(av_rescale_q(ts, tb, AVRational{1, 1000000}));
}

} // namespace

decode_mp4::~decode_mp4()
{
    close();
}

bool decode_mp4::open(const std::string& path)
{
    if (!m_input.Open(path.c_str()))
        return false;
    const AVStream* st = m_input.VideoStream();
    const AVCodecParameters* par = st->codecpar;
    m_durationMs = st->duration > 0 ? uint64_t(av_rescale_q(st->duration, st->time_base, AVRational{1, 1000})) : 0;
    // Other tools keep the parameter sets only in the sample description; they go in
    // front of every key frame that lacks them. A configuration that cannot be read
    // leaves the frames as they are.
    const uint8_t codec = m_input.Streams().videoCodec;
    m_paramSets.clear();
    if (codec != VQ_CODEC_MJPEG && par->extradata && par->extradata_size > 0)
        vq::Mp4ParameterSetsToAnnexB(par->extradata, size_t(par->extradata_size), codec == VQ_CODEC_H265,
                                     &m_paramSets);
    // An MP4 whose sample tables FFmpeg could not index (counts beyond what it can hold)
    // has nothing to play: refused like a damaged file.
    if (std::strstr(m_input.Format()->iformat->name, "mp4") && avformat_index_get_entries_count(st) <= 0) {
        std::printf("[%s], L:%d no samples in the video stream\n", kTag, __LINE__);
        close();
        return false;
    }
    return true;
}

void decode_mp4::close()
{
    m_input.Close();
}

std::shared_ptr<std::vector<uint8_t>> decode_mp4::read()
{
    if (!m_input.IsOpen())
        return nullptr;
    const vq::FfmpegStreams& in = m_input.Streams();
    for (;;) {
        AVPacket* pkt = m_input.ReadPacket();
        if (!pkt)
            return nullptr;
        const AVPacket* p = pkt;
        const AVStream* st = m_input.Format()->streams[p->stream_index];
        const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        m_time = ToMicroseconds(ts, st->time_base);
        // A frame larger than any frame buffer is refused before anything is allocated.
        if ((p->stream_index == in.video || p->stream_index == in.audio) &&
            uint64_t(p->size) + VQ_FRAME_HEAD_SIZE + m_paramSets.size() > uint64_t(VQ_FRAME_BUFFER_CAPACITY)) {
            av_packet_unref(pkt);
            return nullptr;
        }
        if (p->stream_index == in.video) {
            m_type = (p->flags & AV_PKT_FLAG_KEY) ? VQ_FRAME_I : VQ_FRAME_P;
            if (m_type == VQ_FRAME_I)
                ++m_keyFrames;
            ++m_videoFrames;
            m_size = uint32_t(p->size);
            VQFrameHead& h = m_videoHead;
            h = vq::MakeVideoFrameHead(uint8_t(m_type), in.videoCodec, m_videoFrames, m_size, m_time,
                                       VQVideoHead{uint16_t(in.width), uint16_t(in.height), 30, 78, 1});
            size_t payload = size_t(p->size);
            // A trailer written after a format change carries the frame's own header.
            bool trailer = false;
            if (p->size >= VQ_FRAME_HEAD_SIZE &&
                std::memcmp(p->data + p->size - VQ_FRAME_HEAD_SIZE, VQ_FRAME_MAGIC_PLAIN, 4) == 0) {
                std::memcpy(&h, p->data + p->size - VQ_FRAME_HEAD_SIZE, VQ_FRAME_HEAD_SIZE);
                h.FrameSize = uint32_t(p->size - VQ_FRAME_HEAD_SIZE);
                h.Time = h.Time2 = m_time;
                payload -= VQ_FRAME_HEAD_SIZE;
                trailer = true;
            }
            h.Flags &= uint8_t(~0x82);
            auto frame = std::make_shared<std::vector<uint8_t>>(VQ_FRAME_HEAD_SIZE + size_t(p->size));
            uint8_t* out = frame->data() + VQ_FRAME_HEAD_SIZE;
            if (in.videoCodec == VQ_CODEC_MJPEG) {
                std::memcpy(out, p->data, size_t(p->size));
            } else {
                size_t pos = 0;
                while (pos < size_t(p->size)) {
                    if (size_t(p->size) - pos < 4) {
                        std::printf("[%s], L:%d video data error\n", kTag, __LINE__);
                        av_packet_unref(pkt);
                        return nullptr;
                    }
                    const uint32_t len = vq::LoadBe32(p->data + pos);
                    if (uint64_t(len) > size_t(p->size) - pos - 4) {
                        std::printf("[%s], L:%d video data error\n", kTag, __LINE__);
                        av_packet_unref(pkt);
                        return nullptr;
                    }
                    out[pos] = out[pos + 1] = out[pos + 2] = 0;
                    out[pos + 3] = 1;
                    std::memcpy(out + pos + 4, p->data + pos + 4, len);
                    pos += 4 + len;
                }
            }
            frame->resize(VQ_FRAME_HEAD_SIZE + payload);
            (void)trailer;
            if (m_type == VQ_FRAME_I && !m_paramSets.empty() &&
                uint64_t(payload) + m_paramSets.size() <= 0xFFFFFFFFu &&
                !vq::PayloadHasSequenceParameterSet(out, payload, in.videoCodec == VQ_CODEC_H265)) {
                frame->insert(frame->begin() + VQ_FRAME_HEAD_SIZE, m_paramSets.begin(), m_paramSets.end());
                h.FrameSize = uint32_t(payload + m_paramSets.size());
            }
            std::memcpy(frame->data(), &h, VQ_FRAME_HEAD_SIZE);
            av_packet_unref(pkt);
            return frame;
        }
        if (p->stream_index == in.audio) {
            std::vector<uint8_t> prefix;
            if (in.audioCodec == VQ_ACODEC_AAC) {
                prefix.resize(kAdtsHeaderSize);
                if (!vq_write_adts_header(prefix.data(), 1 /* AAC LC */, vq_adts_sampling_index(in.sampleRate),
                                          in.channels, size_t(p->size))) {
                    av_packet_unref(pkt);
                    return nullptr;
                }
            } else {
                if (p->size > 0x1FFFF) {
                    av_packet_unref(pkt);
                    return nullptr;
                }
                const uint32_t words = uint32_t(p->size) / 2;
                prefix = {0x00, 0x01, uint8_t(words & 0xFF), uint8_t(words >> 8)};
            }
            const uint32_t frameSize = uint32_t(prefix.size()) + uint32_t(p->size);
            if (frameSize > 0xFFFF) {
                av_packet_unref(pkt);
                return nullptr;
            }
            ++m_audioFrames;
            m_type = VQ_FRAME_A;
            m_size = frameSize;
            VQFrameHead& h = m_audioHead;
            h = vq::MakeAudioFrameHead(VQ_FRAME_A, in.audioCodec, m_audioFrames, frameSize, m_time,
                                       VQAudioHead{uint32_t(in.sampleRate), uint8_t(in.channels), 16, uint16_t(frameSize)});
            auto frame = std::make_shared<std::vector<uint8_t>>(VQ_FRAME_HEAD_SIZE + size_t(frameSize));
            std::memcpy(frame->data(), &h, VQ_FRAME_HEAD_SIZE);
            std::memcpy(frame->data() + VQ_FRAME_HEAD_SIZE, prefix.data(), prefix.size());
            std::memcpy(frame->data() + VQ_FRAME_HEAD_SIZE + prefix.size(), p->data, size_t(p->size));
            av_packet_unref(pkt);
            return frame;
        }
        av_packet_unref(pkt);
    }
}

bool decode_mp4::seek(unsigned long long seconds)
{
    const AVStream* st = m_input.VideoStream();
    if (!st)
        return false;
    const int64_t target = av_rescale_q(int64_t(seconds) * 1000000, AVRational{1, 1000000}, st->time_base);
    return av_seek_frame(m_input.Format(), m_input.Streams().video, target, AVSEEK_FLAG_BACKWARD) >= 0;
}

int decode_mp4::time_range(unsigned long long& first, unsigned long long& last)
{
    first = 0;
    if (m_durationMs)
        last = m_durationMs * 1000;
    else
        last *= 1000;
    return last == first ? -1 : 0;
}

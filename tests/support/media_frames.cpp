/*
 * Builds lists of frame records, each a VQFrameHead followed by its payload, from two kinds of
 * source. ReadRecording copies them as they stand out of a recording opened through
 * CBaseRecordFile. LoadMediaFrames reads a media file with libavformat, brings H.264 and H.265
 * into Annex B form, puts an ADTS header before bare AAC packets and wraps the result with Record.
 * The FFmpeg objects sit in unique_ptrs, so that the many early returns on an error release them.
 */
#include "media_frames.h"

#include "BaseRecordFile.h"
#include "toolkit/vq_adts.h"

#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace vqtest {
namespace {

// The FFmpeg release functions take the address of a pointer and null it; here that is the
// deleter's own copy.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BsfFree {
    void operator()(AVBSFContext* b) const { av_bsf_free(&b); }
};

// Returns false in every case, so a caller can report and leave in one statement; error may be
// null.
bool Fail(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
    return false;
}

// One entry per input stream, at the stream's index in the file. toAnnexB stays null for codecs
// that need no conversion, and frameNo counts each stream on its own from 0.
struct StreamState {
    int codec = -1;       // frame-record codec number, -1 = stream skipped
    bool video = false;
    std::unique_ptr<AVBSFContext, BsfFree> toAnnexB;
    uint32_t frameNo = 0;
};

int AudioCodecNumber(const AVCodecParameters* p)
{
    switch (p->codec_id) {
    case AV_CODEC_ID_PCM_ALAW: return VQ_ACODEC_ALAW;
    case AV_CODEC_ID_PCM_MULAW: return VQ_ACODEC_ULAW;
    case AV_CODEC_ID_AAC: return VQ_ACODEC_AAC;
    case AV_CODEC_ID_ADPCM_G726:
        // G.726 uses 2 to 5 bits per sample, and the codec numbers are taken to follow in that
        // order: 3 bits give VQ_ACODEC_G726_16 + 1.
        if (p->bits_per_coded_sample >= 2 && p->bits_per_coded_sample <= 5)
            return VQ_ACODEC_G726_16 + (p->bits_per_coded_sample - 2);
        return -1;
    default: return -1;
    }
}

int VideoCodecNumber(const AVCodecParameters* p)
{
    switch (p->codec_id) {
    case AV_CODEC_ID_H264: return VQ_CODEC_H264;
    case AV_CODEC_ID_HEVC: return VQ_CODEC_H265;
    case AV_CODEC_ID_MJPEG: return VQ_CODEC_MJPEG;
    default: return -1;
    }
}

std::vector<unsigned char> AdtsHeader(const AVCodecParameters* p, size_t payload)
{
    std::vector<unsigned char> header(kAdtsHeaderSize);
    // FFmpeg marks an unknown profile with a negative number.
    const int profile = p->profile >= 0 ? p->profile : 1; // AAC LC
    if (!vq_write_adts_header(header.data(), profile, vq_adts_sampling_index(p->sample_rate),
                              p->ch_layout.nb_channels, payload))
        header.clear();
    return header;
}

// Lays head, prefix and data out in one zeroed buffer, so the head fields not set here stay 0
// until the caller fills them. FrameSize leaves out the head but includes the prefix: a prefix of
// 7 bytes and 200 bytes of data give 207.
MediaFrame Record(char type, uint8_t codec, uint8_t channel, uint32_t frameNo, uint64_t time,
                  const unsigned char* prefix, size_t prefixLen, const unsigned char* data, size_t size)
{
    MediaFrame f;
    f.bytes.assign(VQ_FRAME_HEAD_SIZE + prefixLen + size, 0);
    VQFrameHead& h = f.head();
    std::memcpy(h.Magic, VQ_FRAME_MAGIC_PLAIN, 4);
    h.FrameType = static_cast<uint8_t>(type);
    h.Codec = codec;
    h.Channel = channel;
    h.FrameNo = frameNo;
    h.FrameSize = static_cast<uint32_t>(prefixLen + size);
    h.Time = h.Time2 = time;
    // memcpy must not be given a null pointer even for zero bytes, and MakeFrame passes a null
    // prefix.
    if (prefixLen)
        std::memcpy(f.bytes.data() + VQ_FRAME_HEAD_SIZE, prefix, prefixLen);
    if (size)
        std::memcpy(f.bytes.data() + VQ_FRAME_HEAD_SIZE + prefixLen, data, size);
    return f;
}

} // namespace

std::vector<MediaFrame> ReadRecording(const std::string& path, std::string* error)
{
    std::vector<MediaFrame> frames;
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path.c_str()));
    if (!file || file->Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0) != VQ_RF_OK) {
        if (error)
            *error = "cannot open " + path;
        return frames;
    }
    std::vector<unsigned char> buffer(20 * 1024 * 1024);
    // The bound keeps a reader that never reports the end from looping for ever.
    for (int i = 0; i < 100000; ++i) {
        // Set anew for each frame: it goes in as the room in the buffer and comes back as the
        // length of the frame.
        int size = static_cast<int>(buffer.size());
        if (file->ReadFrame(buffer.data(), size) != VQ_RF_OK)
            break;
        MediaFrame f;
        f.bytes.assign(buffer.begin(), buffer.begin() + size);
        frames.push_back(std::move(f));
    }
    file->Close();
    return frames;
}

MediaFrame MakeFrame(char type, uint8_t codec, uint64_t timeUs, const std::vector<unsigned char>& payload)
{
    // Channel and frame number are 0, and the video or audio part of the head stays zeroed for the
    // test to fill in.
    return Record(type, codec, 0, 0, timeUs, nullptr, 0, payload.data(), payload.size());
}

bool LoadMediaFrames(const std::string& path, std::vector<MediaFrame>& frames, std::string* error,
                     const MediaFrameOptions& options)
{
    frames.clear();
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return Fail(error, "cannot open " + path);
    // Ownership starts only here, since avformat_open_input frees the context itself when it
    // fails.
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0)
        return Fail(error, "no stream information in " + path);

    std::vector<StreamState> streams(fmt->nb_streams);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        StreamState& s = streams[i];
        s.video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        s.codec = s.video ? VideoCodecNumber(st->codecpar) : AudioCodecNumber(st->codecpar);
        // One stream of an unknown codec fails the whole load. Streams that are neither video nor
        // sound, such as subtitles, end here too, as AudioCodecNumber does not know them.
        if (s.codec < 0)
            return Fail(error, std::string("codec the frame record cannot carry: ") +
                                   avcodec_get_name(st->codecpar->codec_id));
        // MP4 and Matroska store these codecs with a length before each NAL unit; the filters put
        // start codes there instead and add the parameter sets to the stream.
        const char* bsfName = st->codecpar->codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                              : st->codecpar->codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                                           : nullptr;
        if (bsfName) {
            AVBSFContext* bsf = nullptr;
            if (av_bsf_alloc(av_bsf_get_by_name(bsfName), &bsf) < 0)
                return Fail(error, "no bitstream filter");
            s.toAnnexB.reset(bsf);
            // The filter reads its input parameters and time base in av_bsf_init, so both must be
            // set before it.
            avcodec_parameters_copy(bsf->par_in, st->codecpar);
            bsf->time_base_in = st->time_base;
            if (av_bsf_init(bsf) < 0)
                return Fail(error, "bitstream filter failed to start");
        }
    }
    // The container's start time is already in microseconds, so it can be subtracted from the
    // rescaled packet times directly.
    const int64_t origin = fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0;

    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    auto emit = [&](AVPacket* p) {
        const AVStream* st = fmt->streams[p->stream_index];
        StreamState& s = streams[p->stream_index];
        int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        if (ts == AV_NOPTS_VALUE)
            ts = 0;
        // With a start at 1400000 and a time base of 1/90000, tick 130500 is 1450000 microseconds
        // and becomes 50000. A packet before the start is moved to 0, because a negative value
        // would wrap in the unsigned sum below.
        const int64_t us = av_rescale_q(ts, st->time_base, AVRational{1, 1000000}) - origin;
        const uint64_t time = options.startTimeUs + static_cast<uint64_t>(us > 0 ? us : 0);
        const AVCodecParameters* par = st->codecpar;
        if (s.video) {
            // Every picture that is not a key picture is recorded as 'P', B-frames included.
            MediaFrame f = Record((p->flags & AV_PKT_FLAG_KEY) ? 'I' : 'P', static_cast<uint8_t>(s.codec),
                                  options.channel, s.frameNo++, time, nullptr, 0, p->data, p->size);
            VQVideoHead& v = f.head().VideoHead;
            v.Width = static_cast<uint16_t>(par->width);
            v.Height = static_cast<uint16_t>(par->height);
            AVRational rate = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
            // Rounds to the nearest whole rate: 30000/1001 gives 30500 / 1001 = 30, where plain
            // division would give 29. A zero denominator gives 0.
            v.FrameRate = static_cast<uint8_t>(rate.den ? (rate.num + rate.den / 2) / rate.den : 0);
            frames.push_back(std::move(f));
            return;
        }
        std::vector<unsigned char> adts;
        // AAC from an MP4 file comes without ADTS headers, while a raw .aac file may already carry
        // them, and a second one would spoil the frame.
        if (s.codec == VQ_ACODEC_AAC && !vq_has_adts_header(p->data, static_cast<size_t>(p->size)))
            adts = AdtsHeader(par, static_cast<size_t>(p->size));
        MediaFrame f = Record('A', static_cast<uint8_t>(s.codec), options.channel, s.frameNo++, time, adts.data(),
                              adts.size(), p->data, p->size);
        VQAudioHead& a = f.head().AudioHead;
        a.SampleRate = static_cast<uint32_t>(par->sample_rate);
        a.Channels = static_cast<uint8_t>(par->ch_layout.nb_channels);
        a.BitsPerSample = 16;
        // Without a set pack length the whole payload counts as one pack, the ADTS header
        // included.
        a.PackLen = options.packLen ? options.packLen : static_cast<uint16_t>(f.head().FrameSize);
        frames.push_back(std::move(f));
    };

    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        StreamState& s = streams[pkt->stream_index];
        if (!s.toAnnexB) {
            emit(pkt.get());
            av_packet_unref(pkt.get());
            continue;
        }
        // On success the filter takes over the packet's data and leaves pkt blank, so the same
        // packet can receive the output.
        if (av_bsf_send_packet(s.toAnnexB.get(), pkt.get()) < 0)
            return Fail(error, "bitstream filter refused a packet");
        // One packet in may give none or several out, so the filter is emptied before the next one
        // is sent.
        while (av_bsf_receive_packet(s.toAnnexB.get(), pkt.get()) == 0) {
            emit(pkt.get());
            av_packet_unref(pkt.get());
        }
    }
    return true;
}

} // namespace vqtest

/*
 * Opens a file through FFmpeg, settles in one pass which video and which sound stream are used,
 * then hands out the demuxed packets one at a time. Open allocates the packet last, so ReadPacket
 * delivers only after a complete success. A failed attempt uses the object up too, because
 * m_opened is never reset. Once the demuxer is open, each failure path and the destructor release
 * it through Close; the stream choice in m_streams outlives that.
 */
#include "toolkit/vq_ffmpeg_input.h"

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "toolkit/vq_picture_formats.h"
#include "vq_frame.h"

namespace vq {

namespace {

int VideoCodecNumber(const AVCodecParameters* p)
{
    switch (p->codec_id) {
    case AV_CODEC_ID_H264: return VQ_CODEC_H264;
    case AV_CODEC_ID_HEVC: return VQ_CODEC_H265;
    case AV_CODEC_ID_MJPEG: return VQ_CODEC_MJPEG;
    default: return -1;
    }
}

int AudioCodecNumber(const AVCodecParameters* p)
{
    switch (p->codec_id) {
    case AV_CODEC_ID_PCM_S16LE: return VQ_ACODEC_PCM;
    case AV_CODEC_ID_PCM_ALAW: return VQ_ACODEC_ALAW;
    case AV_CODEC_ID_PCM_MULAW: return VQ_ACODEC_ULAW;
    case AV_CODEC_ID_AAC: return VQ_ACODEC_AAC;
    case AV_CODEC_ID_ADPCM_G726:
        // G.726 streams share one FFmpeg id and differ in bits per sample: 4 bits give
        // VQ_ACODEC_G726_16 + 2, so the four codec numbers must be consecutive.
        if (p->bits_per_coded_sample >= 2 && p->bits_per_coded_sample <= 5)
            return VQ_ACODEC_G726_16 + (p->bits_per_coded_sample - 2);
        return -1;
    default: return -1;
    }
}

} // namespace

FfmpegInput::~FfmpegInput()
{
    Close();
}

bool FfmpegInput::Open(const char* path)
{
    if (m_opened) {
        std::printf("[%s] again open\n", m_tag);
        return false;
    }
    m_opened = true;
    if (!path)
        return false;
    if (avformat_open_input(&m_fmt, path, nullptr, nullptr) < 0) {
        std::printf("[%s] Could not open input file\n", m_tag);
        // On failure FFmpeg has already freed the context, so there is nothing to close here.
        m_fmt = nullptr;
        return false;
    }
    if (avformat_find_stream_info(m_fmt, nullptr) < 0) {
        std::printf("[%s] Failed to retrieve input stream information\n", m_tag);
        Close();
        return false;
    }
    // Streams a frame record cannot carry are skipped.
    AVCodecID refused = AV_CODEC_ID_NONE; // the first picture stream's, when none is played
    for (unsigned i = 0; i < m_fmt->nb_streams; ++i) {
        const AVCodecParameters* par = m_fmt->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && m_streams.video < 0) {
            const int codec = VideoCodecNumber(par);
            if (codec < 0) {
                // Only the first refused codec is kept, for the log line below; a playable stream
                // further on is still chosen and nothing is logged.
                if (refused == AV_CODEC_ID_NONE)
                    refused = par->codec_id;
                continue;
            }
            m_streams.video = static_cast<int>(i);
            m_streams.videoCodec = static_cast<uint8_t>(codec);
            m_streams.width = par->width;
            m_streams.height = par->height;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && m_streams.audio < 0) {
            const int codec = AudioCodecNumber(par);
            if (codec < 0)
                continue;
            m_streams.audio = static_cast<int>(i);
            m_streams.audioCodec = static_cast<uint8_t>(codec);
            m_streams.channels = par->ch_layout.nb_channels;
            m_streams.sampleRate = par->sample_rate;
            // FFmpeg reports an unknown profile as a negative number.
            m_streams.aacProfile = par->profile >= 0 ? par->profile : 1;
        }
    }
    // Nor is one whose pictures come in a format the play side neither takes nor converts
    // (an unknown format is left to the decoder).
    if (m_streams.video >= 0) {
        // Only the stream already chosen is tested; a refused format ends the open and no later
        // video stream is tried.
        const int format = m_fmt->streams[m_streams.video]->codecpar->format;
        if (format >= 0 && !PictureFormatShown(format)) {
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
            std::printf("[%s] video picture format %s is not shown\n", m_tag, name ? name : "unknown");
            Close();
            return false;
        }
    }
    // A recording without a picture stream is not one the player can show.
    if (m_streams.video < 0) {
        if (refused != AV_CODEC_ID_NONE)
            std::printf("[%s] video codec %s is not played\n", m_tag, avcodec_get_name(refused));
        else
            std::printf("[%s] no video stream\n", m_tag);
        Close();
        return false;
    }
    av_dump_format(m_fmt, 0, path, 0);
    m_pkt = av_packet_alloc();
    if (!m_pkt) {
        Close();
        return false;
    }
    return true;
}

void FfmpegInput::Close()
{
    // Both FFmpeg calls null the pointer they are given, so a second Close, such as the
    // destructor's after a failed Open, does nothing.
    if (m_pkt)
        av_packet_free(&m_pkt);
    if (m_fmt)
        avformat_close_input(&m_fmt);
    m_fmt = nullptr;
}

AVStream* FfmpegInput::VideoStream() const
{
    return m_fmt && m_streams.video >= 0 ? m_fmt->streams[m_streams.video] : nullptr;
}

AVPacket* FfmpegInput::ReadPacket()
{
    if (!m_fmt || !m_pkt)
        return nullptr;
    // The same m_pkt is filled on each call, so a packet must be finished with and unreferenced
    // before the next is asked for. A read error and the end of the input both come back as null.
    if (av_read_frame(m_fmt, m_pkt) < 0) {
        av_packet_unref(m_pkt);
        return nullptr;
    }
    return m_pkt;
}

} // namespace vq

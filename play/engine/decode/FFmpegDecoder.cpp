/*
 * Turns compressed video frames into picture descriptions through libavcodec. The first frame
 * opens the codec context; each frame is then sent as a packet, and a received picture is
 * described either in place, with planes inside m_frame, or after conversion to I420 in
 * m_converted. Both stores are reused, so a description lasts only until the next picture. At the
 * end of a stream DrainFrame hands out the pictures still held back, and Flush makes the context
 * ready for frames again. LoadDll must run first, or Init refuses.
 */
#include "decode/FFmpegDecoder.h"

#include <cstdio>
#include <cstring>

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "core/PlayLibState.h"
#include "core/PlayLog.h"
#include "toolkit/vq_picture_formats.h"

// Shared by the decoders of the process, so that their avcodec_open2 calls run one at a time.
std::mutex CFFmpegDecoderBase::s_ffmpeg_mutex;

namespace {

constexpr uint8_t kNeutralChroma = 128;

// Grey pictures use the whole 0-255 range, as other players read them; the renderer takes
// luma in 16-235.
void GreyToVideoRange(uint8_t* y, size_t n)
{
    constexpr int kBlack = 16, kSpan = 219, kFull = 255;
    // Adding 127 before the division rounds to the nearest value: 0 gives 16, 128 gives 16 + 28159
    // / 255 = 126, and 255 gives 235.
    for (size_t i = 0; i < n; ++i)
        y[i] = static_cast<uint8_t>(kBlack + (y[i] * kSpan + kFull / 2) / kFull);
}

AVCodecID CodecIdFor(uint8_t codecByte)
{
    switch (vq_video_coding(codecByte)) {
    case VQ_CODING_H264: return AV_CODEC_ID_H264;
    case VQ_CODING_H265: return AV_CODEC_ID_HEVC;
    case VQ_CODING_MJPEG: return AV_CODEC_ID_MJPEG;
    default: return AV_CODEC_ID_NONE;
    }
}

} // namespace

int CFFmpegDecoderBase::LoadDll(const char*)
{
    // Init answers -1 until this is set.
    vq::LibState().decoderReady = true;
    return 0;
}

int CFFmpegDecoderBase::UnLoadDll() { return 0; }

int CFFmpegDecoderBase::SetMaxHardwareDecodeNumber(int n)
{
    const int stored = n < 0 ? 0 : n;
    vq::LibState().maxHardwareDecoders = stored;
    return stored;
}

__VQ_PICTURE_S__* CFFmpegDecoderBase::GetSwPicture(__VQ_PICTURE_S__* picture) { return picture; }

CFFmpegDecoder::CFFmpegDecoder(bool hardwareWish, bool second) : m_bSecond(second)
{
    m_decoderType = DECODER_TYPE_FFMPEG;
    m_bHardwareWish = hardwareWish;
    // Gives a new decoder the same starting state as one that was closed for reuse.
    UnInit();
}

CFFmpegDecoder::~CFFmpegDecoder()
{
    ResetDecoder();
}

// Each libav free function accepts a null pointer and sets the pointer to null, so this may run on
// a half-built decoder and more than once. Planes described from m_frame end here.
void CFFmpegDecoder::ResetDecoder()
{
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_ctx);
    m_bInitialised = false;
    m_bDraining = false;
}

int CFFmpegDecoder::UnInit()
{
    // The first-picture flag and m_refusedFormat are not reset here, so opening the decoder again
    // does not repeat those log lines.
    ResetDecoder();
    m_codecId = 0;
    m_bHardwareInUse = false;
    m_bDecodeAllowed = true;
    m_nWidth = m_nHeight = m_nRate = 0;
    return 0;
}

int CFFmpegDecoder::Init(const __VQ_FRAME_S__* frame)
{
    // An open context is kept whatever the new frame's header says; another codec needs UnInit
    // first.
    if (m_bInitialised)
        return 0;
    if (!vq::LibState().decoderReady)
        return -1;
    const VQFrameHead& head = frame->frame_head;
    m_nWidth = head.VideoHead.Width;
    m_nHeight = head.VideoHead.Height;
    m_nRate = head.VideoHead.FrameRate;
    m_nChannel = head.Channel;
    const AVCodecID id = CodecIdFor(head.Codec);
    m_codecId = id;
    if (id == AV_CODEC_ID_NONE)
        return -1;
    m_bHardwareInUse = false; // hardware decoding is not offered
    if (!m_bDecodeAllowed)
        return -1;

    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec)
        return -1;
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    m_ctx = avcodec_alloc_context3(codec);
    // The three allocations are checked together, as ResetDecoder frees whichever of them
    // succeeded. The answer -2 tells lack of resources from the -1 of a stream that is not taken.
    if (!m_frame || !m_packet || !m_ctx) {
        std::printf("[%s ch:%d this:%p] ===tolvan [resources shortage] avcodec_alloc_context3, type:%d, w:%d, h:%d, ch:%d\n",
                    __func__, m_nChannel, static_cast<void*>(this), head.Codec, m_nWidth, m_nHeight, m_nChannel);
        ResetDecoder();
        return -2;
    }
    // Frame threading delays output by about one frame per extra thread; a single thread avoids
    // that.
    m_ctx->thread_count = 1;
    m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Makes libavcodec report errors it detects instead of carrying on, so a damaged frame tends
    // to end as -1.
    m_ctx->err_recognition |= AV_EF_EXPLODE;
    int rc;
    {
        std::lock_guard<std::mutex> lock(s_ffmpeg_mutex);
        rc = avcodec_open2(m_ctx, codec, nullptr);
    }
    if (rc < 0) {
        std::printf("[%s ch:%d this:%p] ===tolvan [resources shortage] avcodec_open2, type:%d, w:%d, h:%d, ch:%d\n",
                    __func__, m_nChannel, static_cast<void*>(this), head.Codec, m_nWidth, m_nHeight, m_nChannel);
        ResetDecoder();
        return -2;
    }
    m_bInitialised = true;
    return 0;
}

bool CFFmpegDecoder::DescribePicture(__VQ_DEC_FRAME_S__* dec)
{
    const AVFrame* f = m_frame;
    const int w = f->width, h = f->height;
    if (w <= 0 || h <= 0 || !f->data[0])
        return false;
    dec->hardwareFrame = nullptr;
    dec->width = w;
    dec->height = h;
    switch (f->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        if (f->linesize[1] != f->linesize[2])
            break; // one chroma stride describes both planes
        // Nothing is copied: the planes stay owned by m_frame and are lost when it receives the
        // next picture or is freed.
        dec->plane0 = f->data[0];
        dec->plane1 = f->data[1];
        dec->plane2 = f->data[2];
        dec->stride0 = f->linesize[0];
        dec->stride1 = f->linesize[1];
        return true;
    case AV_PIX_FMT_NV12:
        dec->plane0 = f->data[0];
        dec->plane1 = f->data[1];
        // Plane 1 holds U and V interleaved, so there is no third plane.
        dec->plane2 = nullptr;
        dec->stride0 = f->linesize[0];
        dec->stride1 = f->linesize[1];
        return true;
    default:
        break;
    }
    // Every other format the renderer cannot take becomes I420 here: Motion JPEG from
    // devices is often 4:2:2; HDR phones record HEVC Main 10 and some encoders H.264
    // High 10, whose pictures come in 10 bits (16-bit samples, strides in bytes).
    if (!vq::PictureFormatShown(f->format))
        return false;
    const int cw = vq::ChromaWidth(w), ch = vq::ChromaHeight(h);
    const size_t luma = static_cast<size_t>(w) * h, chroma = static_cast<size_t>(cw) * ch;
    // Sized before the pointers are taken, since resizing may move the buffer. The planes lie back
    // to back: 640x480 luma with 320x240 chroma needs 307200 + 2 * 76800 = 460800 bytes, with U at
    // 307200 and V at 384000.
    m_converted.resize(luma + 2 * chroma);
    uint8_t* y = m_converted.data();
    uint8_t* u = y + luma;
    uint8_t* v = u + chroma;
    const auto* y16 = reinterpret_cast<const uint16_t*>(f->data[0]);
    const auto* u16 = reinterpret_cast<const uint16_t*>(f->data[1]);
    const auto* v16 = reinterpret_cast<const uint16_t*>(f->data[2]);
    // FFmpeg counts strides in bytes, libyuv's 16-bit functions in samples: 2560 bytes are 1280
    // samples. The 8-bit cases do not use these values.
    const int s0 = f->linesize[0] / 2, s1 = f->linesize[1] / 2, s2 = f->linesize[2] / 2;
    int rc;
    switch (f->format) {
    // Reached when the two chroma strides differ; the copy gives both planes the stride cw.
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        rc = libyuv::I420Copy(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                              y, w, u, cw, v, cw, w, h);
        break;
    case AV_PIX_FMT_NV21:
        rc = libyuv::NV21ToI420(f->data[0], f->linesize[0], f->data[1], f->linesize[1], y, w, u, cw, v, cw, w, h);
        break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        rc = libyuv::I422ToI420(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                                y, w, u, cw, v, cw, w, h);
        break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
        rc = libyuv::I444ToI420(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                                y, w, u, cw, v, cw, w, h);
        break;
    case AV_PIX_FMT_GRAY8:
        rc = libyuv::I400ToI420(f->data[0], f->linesize[0], y, w, u, cw, v, cw, w, h);
        // I400ToI420 has already filled the chroma with 128, so only the luma is rescaled.
        GreyToVideoRange(y, luma);
        break;
    case AV_PIX_FMT_YUV420P10LE:
        rc = libyuv::I010ToI420(y16, s0, u16, s1, v16, s2, y, w, u, cw, v, cw, w, h);
        break;
    case AV_PIX_FMT_YUV422P10LE:
        rc = libyuv::I210ToI420(y16, s0, u16, s1, v16, s2, y, w, u, cw, v, cw, w, h);
        break;
    case AV_PIX_FMT_YUV444P10LE:
        rc = libyuv::I410ToI420(y16, s0, u16, s1, v16, s2, y, w, u, cw, v, cw, w, h);
        break;
    case AV_PIX_FMT_YUV420P12LE:
        rc = libyuv::I012ToI420(y16, s0, u16, s1, v16, s2, y, w, u, cw, v, cw, w, h);
        break;
    case AV_PIX_FMT_GRAY10LE:
    case AV_PIX_FMT_GRAY12LE: {
        // The samples' top 8 bits: the scale is 2^(24 - bits), as libyuv's 16-bit
        // conversions take it; the chroma is neutral.
        const int scale = f->format == AV_PIX_FMT_GRAY10LE ? 1 << 14 : 1 << 12;
        // White stays white: 1023 * 16384 / 65536 and 4095 * 4096 / 65536 both come to 255 when
        // cut to whole numbers.
        libyuv::Convert16To8Plane(y16, s0, y, w, scale, w, h);
        // One call fills both chroma planes, because V follows U directly.
        std::memset(u, kNeutralChroma, 2 * chroma);
        GreyToVideoRange(y, luma);
        rc = 0;
        break;
    }
    // A format accepted by PictureFormatShown also needs a case above, or it is refused here.
    default:
        return false;
    }
    if (rc != 0)
        return false;
    dec->plane0 = y;
    dec->plane1 = u;
    dec->plane2 = v;
    dec->stride0 = w;
    dec->stride1 = cw;
    return true;
}

// Common end of decoding and draining, called after a successful avcodec_receive_frame. It gives 0
// for a described picture, -1 for one that cannot be shown and -3 for a frame without a format.
int CFFmpegDecoder::TakeReceived(uint8_t codec, __VQ_DEC_FRAME_S__* dec)
{
    if (m_frame->format < 0)
        return -3;
    // The pts carries the token set when the frame was sent. It is stored before the format is
    // judged, so a refused picture updates it too.
    m_pictureToken = m_frame->pts;
    if (!DescribePicture(dec)) {
        if (m_frame->format != m_refusedFormat) {
            // Once per format and decoder: the stream goes on failing picture by picture.
            m_refusedFormat = m_frame->format;
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(m_frame->format));
            std::printf("[%s ch:%d this:%p] picture format %s is not shown\n", __func__, m_nChannel,
                        static_cast<void*>(this), name ? name : "unknown");
        }
        return -1;
    }
    if (!m_bFirstPictureLogged) {
        const char* format = "===tolvan ffmpeg decoder channel:%d, flag:%d, num:%d, type:%d, w:%d, h:%d, y:%d, uv:%d, "
                             "w:%d, h:%d, format:%d\n";
        std::printf(format, m_nChannel, m_bHardwareInUse, 0, codec, dec->width, dec->height, dec->stride0,
                    dec->stride1, m_nWidth, m_nHeight, m_frame->format);
        PlayLogPrintf(format, m_nChannel, m_bHardwareInUse, 0, codec, dec->width, dec->height, dec->stride0,
                      dec->stride1, m_nWidth, m_nHeight, m_frame->format);
        m_bFirstPictureLogged = true;
    }
    return 0;
}

int CFFmpegDecoder::DecodeFrameV1(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec)
{
    const int init = Init(frame);
    if (init != 0)
        return init;
    // Once draining has begun, libavcodec takes no packets until its buffers are flushed.
    if (m_bDraining)
        Flush(); // a drain left unfinished: the frames after it start afresh
    const VQFrameHead& head = frame->frame_head;
    av_packet_unref(m_packet);
    // The packet only borrows the caller's bytes after the frame head. Having no reference-counted
    // buffer, it makes libavcodec copy whatever it must keep beyond the call.
    m_packet->data = reinterpret_cast<uint8_t*>(frame) + VQ_FRAME_HEAD_SIZE;
    m_packet->size = static_cast<int>(head.FrameSize);
    // The token comes back on the frame's own picture, however late the decoder gives it.
    m_packet->pts = m_frameToken;
    m_packet->dts = AV_NOPTS_VALUE;
    m_packet->pos = -1;

    int rc = avcodec_send_packet(m_ctx, m_packet);
    bool havePicture = false;
    if (rc == AVERROR(EAGAIN)) {
        // A picture is still waiting: take it, then the packet goes in.
        if (avcodec_receive_frame(m_ctx, m_frame) < 0)
            return -1;
        // Prevents a second receive below, which would overwrite m_frame. The picture of the
        // packet just sent waits in the decoder for a later call.
        havePicture = true;
        rc = avcodec_send_packet(m_ctx, m_packet);
    }
    // The borrowed pointer is dropped so that the packet does not refer to the caller's frame
    // after the return.
    m_packet->data = nullptr;
    m_packet->size = 0;
    if (rc < 0)
        return -1;
    if (!havePicture) {
        rc = avcodec_receive_frame(m_ctx, m_frame);
        // The decoder wants more input before it can give a picture, which is no error.
        if (rc == AVERROR(EAGAIN))
            return -3;
        if (rc < 0)
            return -1;
    }
    return TakeReceived(head.Codec, dec);
}

int CFFmpegDecoder::DrainFrame(__VQ_DEC_FRAME_S__* dec)
{
    if (!m_bInitialised || !m_ctx)
        return -3;
    if (!m_bDraining) {
        // A null packet starts draining. It is sent once; later calls go on receiving until the
        // decoder is empty.
        if (avcodec_send_packet(m_ctx, nullptr) < 0) {
            Flush();
            return -3;
        }
        m_bDraining = true;
    }
    for (;;) {
        const int rc = avcodec_receive_frame(m_ctx, m_frame);
        if (rc < 0) {
            // The end (or a picture that failed at the end): the decoder takes frames again.
            Flush();
            return -3;
        }
        // No frame belongs to this call, so the codec byte, used only in the first-picture log, is
        // 0. A picture that cannot be shown is skipped, and the loop tries the next one.
        const int taken = TakeReceived(static_cast<uint8_t>(0), dec);
        if (taken == 0)
            return 0;
    }
}

void CFFmpegDecoder::Flush()
{
    if (m_ctx)
        avcodec_flush_buffers(m_ctx);
    m_bDraining = false;
}

int CFFmpegDecoder::DecodeFrame(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec)
{
    // Read before decoding, which may set the flag, so the call that yields the first picture
    // still prints its end line.
    const bool trace = !m_bFirstPictureLogged;
    if (trace)
        std::printf("===tolvan ffmpeg decoder channel:%d, begin\n", m_nChannel);
    const int rc = DecodeFrameV1(frame, dec);
    if (trace)
        std::printf("===tolvan ffmpeg decoder channel:%d, end, ret:%d\n", m_nChannel, rc);
    return rc;
}

int CFFmpegDecoder::DecodeFrameAU(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec)
{
    m_bHardwareInUse = false;
    return DecodeFrameV1(frame, dec);
}

/*
 * Turns queued frames into labelled pictures, through the user's callback if one is set, otherwise
 * through a decoder that is rebuilt when codec or size changes. On the decoder path each frame is
 * entered in m_order, decoded under its token, and the picture that comes out is matched back to
 * its own frame's header. A result of 0 means a picture, -3 a frame taken without one, other
 * values an error. After a gap or an error, predicted frames are refused until another kind of
 * frame decodes. At the end of a stream, DrainPicture is called until it returns -3.
 */
#include "decode/VideoDecodeWrapper.h"

#include <cstring>
#include <new>

#include "decode/FFmpegDecoder.h"

namespace {

// The length is tested first, so a payload under 4 bytes is not read; one that starts 00 00 01 is
// refused.
bool HasLongStartCode(const __VQ_FRAME_S__* frame)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(frame) + VQ_FRAME_HEAD_SIZE;
    return frame->frame_head.FrameSize >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// Codec bytes that choose the same decoder are one codec here.
int DecoderCodec(uint8_t codec)
{
    // A change from codec 2 to 9, or from 8 to 10, therefore keeps the running decoder.
    return codec == 9 ? 2 : codec == 10 ? 8 : codec;
}

} // namespace

VideoDecodeWrapper::~VideoDecodeWrapper() = default;

void VideoDecodeWrapper::DestroyDecoder()
{
    m_decoder.reset();
    m_order.Clear();
    m_bWaitingForKey = true;
    // 0 stands for no previous frame and turns the gap check off.
    m_lastNumber = 0;
    m_nCodec = m_nWidth = m_nHeight = 0;
}

// Reads the token of the decoder's latest picture, so it must run before the next decode. The
// frame leaves m_order even when the caller wants no header.
bool VideoDecodeWrapper::LabelPicture(VQFrameHead* pictureHead)
{
    VQFrameHead head;
    if (!m_order.Leave(m_decoder->PictureToken(), &head))
        return false;
    if (pictureHead)
        *pictureHead = head;
    return true;
}

int VideoDecodeWrapper::DrainPicture(__VQ_DEC_FRAME_S__* dec, VQFrameHead* pictureHead)
{
    if (!dec || !m_decoder || m_userDecode) {
        m_order.Clear();
        return -3;
    }
    for (;;) {
        if (m_decoder->DrainFrame(dec) != 0) {
            m_order.Clear(); // the decoder is empty and takes frames again
            return -3;
        }
        // A picture without a waiting frame is skipped and the next one is tried.
        if (LabelPicture(pictureHead))
            return 0;
    }
}

// A decoder that reorders may keep even a lone key frame back; draining brings one picture out at
// once.
int VideoDecodeWrapper::DecodePictureNow(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec)
{
    const int rc = DecodeVideoFrame(frame, dec, 1);
    return rc == -3 ? DrainPicture(dec, nullptr) : rc;
}

void VideoDecodeWrapper::SetCallbacks(const VQPlayManyCallbacks* callbacks)
{
    m_callbackUser = callbacks ? callbacks->user : nullptr;
    m_userDecode = callbacks ? callbacks->videoDecode : nullptr;
}

int VideoDecodeWrapper::DecodeWithUserCallback(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec)
{
    const VQFrameHead& head = frame->frame_head;
    // Header, description, planes and spare bytes: 1920 x 1080 needs 96 + 2073600 + 2 * 518400 + 8
    // = 3110504 bytes.
    const size_t need = vq::PictureBlockSize(head.VideoHead.Width, head.VideoHead.Height);
    if (need == 0)
        return -1;
    // The buffer only grows here and serves every callback picture, so the planes handed out last
    // until the next call.
    if (m_userPicture.size() < need) {
        try {
            m_userPicture.assign(need, 0);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    auto* picture = reinterpret_cast<__VQ_PICTURE_S__*>(m_userPicture.data());
    std::memcpy(&picture->head, &head, sizeof head);
    std::memset(&picture->dec, 0, sizeof picture->dec);
    const int w = head.VideoHead.Width, h = head.VideoHead.Height;
    uint8_t* pixels = m_userPicture.data() + sizeof(__VQ_PICTURE_S__);
    const size_t luma = static_cast<size_t>(w) * h;
    const size_t chroma = static_cast<size_t>(vq::ChromaWidth(w)) * vq::ChromaHeight(h);
    picture->dec.plane0 = pixels;
    picture->dec.plane1 = pixels + luma;
    picture->dec.plane2 = pixels + luma + chroma;
    picture->dec.stride0 = w;
    picture->dec.stride1 = vq::ChromaWidth(w);
    picture->dec.width = w;
    picture->dec.height = h;
    picture->dec.channel = head.Channel;
    if (m_userDecode(frame, picture, m_callbackUser) != 0)
        return -1;
    *dec = picture->dec;
    // The description is copied after the callback has run, so its changes to planes or strides
    // count, but these two bytes are cleared.
    dec->libraryPicture = 0;
    dec->reserved0 = 0;
    return 0;
}

int VideoDecodeWrapper::DecodeVideoFrame(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec, int index,
                                         VQFrameHead* pictureHead)
{
    if (!frame || !dec)
        return -1;
    // This path skips the checks, the wait for a key frame and the reordering: each picture
    // belongs to the frame just passed in.
    if (m_userDecode) {
        const int rc = DecodeWithUserCallback(frame, dec);
        if (rc == 0 && pictureHead)
            *pictureHead = frame->frame_head;
        return rc;
    }

    const VQFrameHead& head = frame->frame_head;
    // A frame refused here leaves m_lastNumber alone, so a predicted frame after it shows up as a
    // gap.
    if (std::memcmp(head.Magic, VQ_FRAME_MAGIC_PLAIN, 4) != 0)
        return -1;
    const VQVideoCoding coding = vq_video_coding(head.Codec);
    if ((coding == VQ_CODING_H264 || coding == VQ_CODING_H265) && !HasLongStartCode(frame))
        return -1;

    const bool predicted = head.FrameType == VQ_FRAME_P;
    // After frame 10, a predicted frame 12 is not 11: its reference may be lost, so decoding
    // waits.
    if (m_lastNumber != 0 && predicted && head.FrameNo != m_lastNumber + 1)
        m_bWaitingForKey = true;
    if (m_bWaitingForKey && predicted)
        return -1;

    const int codec = DecoderCodec(head.Codec);
    const int width = head.VideoHead.Width, height = head.VideoHead.Height;
    if (!m_decoder || codec != m_nCodec || width != m_nWidth || height != m_nHeight) {
        // The old decoder goes before the new one is made, and the tokens waiting for its pictures
        // go with it.
        m_decoder.reset();
        m_order.Clear();
        m_decoder.reset(new (std::nothrow) CFFmpegDecoder(m_bHardwareWish, true));
        if (!m_decoder) {
            m_bWaitingForKey = true;
            m_lastNumber = 0;
            m_nCodec = m_nWidth = m_nHeight = 0;
            return -2;
        }
        m_nCodec = codec;
        m_nWidth = width;
        m_nHeight = height;
        dec->newDecoder = 1;
    }

    if (m_bWaitingForKey && m_order.Held() != 0) {
        // Play starts over at this key frame (a start, a seek, after damage): what the
        // decoder kept back from before belongs elsewhere.
        m_decoder->Flush();
        m_order.Clear();
    }
    // Entered before decoding, because the frame's own picture may come out of this very call.
    const int64_t token = m_order.Enter(head);
    m_decoder->SetFrameToken(token);
    int rc = index == 1 ? m_decoder->DecodeFrame(frame, dec) : m_decoder->DecodeFrameAU(frame, dec);
    if (rc == 0 && !LabelPicture(pictureHead))
        rc = -3; // a picture of no frame waiting here (dropped by a flush) is not shown
    else if (rc != 0 && rc != -3)
        m_order.Forget(token);
    // With -3 the frame went in and its token stays waiting, so the next predicted frame may
    // follow. After an error it could build on a damaged reference.
    if (rc == 0 || rc == -3) {
        m_lastNumber = head.FrameNo;
        m_bWaitingForKey = false;
    } else {
        m_bWaitingForKey = true;
    }
    return rc;
}

// The interface of a video decoder: one frame record in, at most one picture
// description out. The description's planes stay valid until the next call on the same
// decoder.
#pragma once

#include <cstdint>

#include "decode/Picture.h"

enum _DECODER_TYPE_ {
    DECODER_TYPE_NONE = 0,
    DECODER_TYPE_FFMPEG = 1
};

class CBaseDecoder {
public:
    virtual ~CBaseDecoder() = default;
    // 0 picture in `dec`; -1 not decodable; -2 the decoder could not be set up; -3 frame
    // consumed without a picture yet.
    virtual int DecodeFrame(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec) = 0;
    virtual int DecodeFrameAU(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec) { return DecodeFrame(frame, dec); }
    virtual void SetDecodeAllowed(bool) {}
    virtual int Init(const __VQ_FRAME_S__* frame) = 0;
    virtual int UnInit() = 0;
    // A decoder that keeps pictures back to put them in order (B-frames) gives them out
    // one per call once no more frames come: 0 picture in `dec`, -3 none left (the
    // decoder then takes frames again). The base keeps nothing back.
    virtual int DrainFrame(__VQ_DEC_FRAME_S__*) { return -3; }
    // Drops the pictures kept back, for a start at another place of the stream.
    virtual void Flush() {}

    // The token handed to the decoder with the next frame, and the token of the frame
    // whose picture came out last: a reordering decoder gives pictures out later than
    // their frames went in.
    void SetFrameToken(int64_t token) { m_frameToken = token; }
    int64_t PictureToken() const { return m_pictureToken; }

protected:
    _DECODER_TYPE_ m_decoderType = DECODER_TYPE_NONE;
    bool m_bHardwareWish = false;
    bool m_bInitialised = false;
    bool m_bHardwareInUse = false;
    bool m_bDecodeAllowed = true;
    bool m_bFirstPictureLogged = false;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nRate = 0;
    int m_nChannel = -1;
    int64_t m_frameToken = 0;
    int64_t m_pictureToken = 0;
};

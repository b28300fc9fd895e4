// The interface of a video decoder: one frame record in, at most one picture
// description out. The description's planes stay valid until the next call on the same
// decoder.
#pragma once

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
};

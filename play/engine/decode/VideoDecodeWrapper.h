// The decode part of a stream player: keeps one decoder per codec and picture size,
// skips P frames from a decoding error (or a gap) until a key frame decodes, and can hand
// decoding to a user callback instead. Pictures of a stream with B-frames come out in
// presentation order, each with the header of its own frame and its presentation time
// (PictureOrder); the ones the decoder keeps back are drained at the end of a stream and
// dropped when play starts over at a key frame. Used by one decode task at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "decode/BaseDecoder.h"
#include "decode/PictureOrder.h"
#include "VQPlayTypes.h"

class VideoDecodeWrapper {
public:
    VideoDecodeWrapper() = default;
    ~VideoDecodeWrapper();

    VideoDecodeWrapper(const VideoDecodeWrapper&) = delete;
    VideoDecodeWrapper& operator=(const VideoDecodeWrapper&) = delete;

    // 0 picture in `dec`; -1 not decodable now (wrong magic, missing start code, P frame
    // while waiting for a key frame, decoder failure); -2 the decoder could not be
    // created or opened; -3 frame consumed, no picture yet. `index` 1 decodes with
    // DecodeFrame, 0 with DecodeFrameAU. The frame holds its whole payload and 64
    // readable bytes after it.
    // `pictureHead`, when given, gets the header of the picture's own frame with its
    // presentation time (0 only).
    int DecodeVideoFrame(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec, int index,
                         VQFrameHead* pictureHead = nullptr);
    // True while the decoder keeps pictures back.
    bool HoldsPictures() const { return m_order.Held() != 0; }
    // The next picture kept back (0, as DecodeVideoFrame), or -3 when none is left.
    int DrainPicture(__VQ_DEC_FRAME_S__* dec, VQFrameHead* pictureHead);
    // The picture of `frame` now, for a still picture rather than play (as DecodeVideoFrame
    // with `index` 1): a decoder that reorders pictures (B-frames) keeps a key frame's
    // picture back waiting for the frames after it, and none are coming, so it is drained
    // out; the decoder then starts afresh with the next frame it is given.
    int DecodePictureNow(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec);

    // Start over at the next key frame (StartPlay).
    void WaitForKeyFrame() { m_bWaitingForKey = true; }
    // Destroy the decoder and start over at the next key frame (LostPlay).
    void DestroyDecoder();
    void SetHardwareWish(bool wish) { m_bHardwareWish = wish; }
    // The user decode callback of a callback set, or none.
    void SetCallbacks(const VQPlayManyCallbacks* callbacks);

    bool WaitingForKey() const { return m_bWaitingForKey; }
    const CBaseDecoder* Decoder() const { return m_decoder.get(); }
    int DecoderWidth() const { return m_nWidth; }
    int DecoderHeight() const { return m_nHeight; }

private:
    int DecodeWithUserCallback(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec);
    // The picture the decoder gave out: its frame's header, or false when it has none.
    bool LabelPicture(VQFrameHead* pictureHead);

    std::unique_ptr<CBaseDecoder> m_decoder;
    vq::PictureOrder m_order; // the frames inside the decoder
    std::atomic<bool> m_bWaitingForKey{true};
    uint32_t m_lastNumber = 0; // 0: none
    int m_nCodec = 0;
    int m_nWidth = 0;
    int m_nHeight = 0;
    bool m_bHardwareWish = true;
    void* m_callbackUser = nullptr;
    int (*m_userDecode)(const __VQ_FRAME_S__*, void*, void*) = nullptr;
    std::vector<uint8_t> m_userPicture;
};

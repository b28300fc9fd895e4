// Software video decoder over libavcodec (H.264, H.265, Motion JPEG), at most one picture
// per frame in: decoding on one thread, send a packet and take at most one picture. A
// stream with B-frames gives its pictures in presentation order, some frames later than
// they went in; each picture carries the token of its own frame, and the pictures kept
// back come out through DrainFrame.
// Damaged input is reported as an error (-1) rather than concealed, so that the caller
// can wait for the next key frame.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "decode/BaseDecoder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class CFFmpegDecoderBase {
public:
    // Marks the codec library as set up (FFmpeg registers its codecs by itself); the
    // folder is not used. 0.
    static int LoadDll(const char* directory);
    static int UnLoadDll();
    static void AndroidSetJVM(void*) {}
    // Limit of concurrent hardware decoders; a negative count is stored as 0.
    static int SetMaxHardwareDecodeNumber(int n);
    // The picture itself for null or a software picture. Hardware decoding is not
    // offered, so a picture never lies in a hardware surface.
    static __VQ_PICTURE_S__* GetSwPicture(__VQ_PICTURE_S__* picture);

protected:
    static std::mutex s_ffmpeg_mutex; // serialises context opening
};

class CFFmpegDecoder final : public CBaseDecoder, public CFFmpegDecoderBase {
public:
    // The hardware wish is stored for the interface; decoding is always in software.
    CFFmpegDecoder(bool hardwareWish, bool second);
    ~CFFmpegDecoder() override;

    // The frame's payload must be followed by 64 readable bytes (the queued copies of
    // the stream player are); `dec` describes planes owned by the decoder.
    int DecodeFrame(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec) override;
    int DecodeFrameAU(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec) override;
    void SetDecodeAllowed(bool allowed) override { m_bDecodeAllowed = allowed; }
    // 0, -1 (library not set up, codec not supported, decoding not allowed) or -2 (the
    // context could not be allocated or opened).
    int Init(const __VQ_FRAME_S__* frame) override;
    int UnInit() override;
    int DrainFrame(__VQ_DEC_FRAME_S__* dec) override;
    void Flush() override;
    void ResetDecoder();

    int CodecId() const { return m_codecId; }

private:
    int DecodeFrameV1(__VQ_FRAME_S__* frame, __VQ_DEC_FRAME_S__* dec);
    // Points `dec` at the decoded picture, converting the other formats shown
    // (toolkit/vq_picture_formats.h: 4:2:2, 4:4:4, 10 and 12 bits, grey) into the
    // decoder's own I420 buffer; false for formats it cannot show.
    bool DescribePicture(__VQ_DEC_FRAME_S__* dec);
    // The picture just received into m_frame: its token and description; -1 when it cannot
    // be shown (one line names its format, once per format), -3 when it carries no picture.
    int TakeReceived(uint8_t codec, __VQ_DEC_FRAME_S__* dec);

    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int m_codecId = 0;
    bool m_bSecond = false;
    bool m_bDraining = false; // the end of the stream was sent; pictures still come out
    std::vector<uint8_t> m_converted; // I420 copy of pictures in other formats
    int m_refusedFormat = -1;          // the format last named as not shown
};

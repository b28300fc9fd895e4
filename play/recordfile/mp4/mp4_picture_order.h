// The order in which H.264 and H.265 pictures are shown, read from their slice headers
// (the picture order count, as FFmpeg's parsers read it): the MP4 writer uses it to give
// frames that carry decoding times (AVI, and what was written from it) the presentation
// times every other program derives for them.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVCodecParserContext;
struct AVCodecContext;

class mp4_picture_order {
public:
    // `hevc`: H.265, else H.264.
    explicit mp4_picture_order(bool hevc);
    ~mp4_picture_order();
    mp4_picture_order(const mp4_picture_order&) = delete;
    mp4_picture_order& operator=(const mp4_picture_order&) = delete;

    // One whole Annex-B picture, in decoding order (parameter sets travel in band): its
    // order number, or false when its slice header could not be read.
    bool next(const uint8_t* data, size_t size, int32_t* order);

private:
    AVCodecParserContext* m_parser = nullptr;
    AVCodecContext* m_context = nullptr;
};

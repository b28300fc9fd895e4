/*
 * Reads each picture's order number by running it through an FFmpeg parser, without decoding it;
 * the parser is kept between calls because a number is worked out from earlier pictures.
 */
#include "mp4/mp4_picture_order.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

mp4_picture_order::mp4_picture_order(bool hevc)
{
    m_parser = av_parser_init(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    m_context = avcodec_alloc_context3(nullptr);
    if (m_parser)
        m_parser->flags |= PARSER_FLAG_COMPLETE_FRAMES; // each call holds one whole picture
}

mp4_picture_order::~mp4_picture_order()
{
    if (m_parser)
        av_parser_close(m_parser);
    avcodec_free_context(&m_context);
}

bool mp4_picture_order::next(const uint8_t* data, size_t size, int32_t* order)
{
    // The constructor does not report a failed allocation: each call then ends here with false.
    // The upper limit is there because the parser takes an int.
    if (!m_parser || !m_context || !data || size == 0 || size > size_t(INT32_MAX))
        return false;
    uint8_t* out = nullptr;
    int outSize = 0;
    m_parser->output_picture_number = INT32_MIN; // unchanged when no slice header was read
    const int used = av_parser_parse2(m_parser, m_context, &out, &outSize, data, int(size), AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    if (used < 0 || outSize <= 0 || m_parser->output_picture_number == INT32_MIN)
        return false;
    *order = m_parser->output_picture_number;
    return true;
}

// The decoded picture formats the play side shows: 4:2:0 in 8 bits as the renderer takes
// it, and the formats the decoder converts to that (4:2:2 and 4:4:4, 10-bit 4:2:0, 4:2:2
// and 4:4:4 as HDR phones and High 10 / Main 10 streams give them, 12-bit 4:2:0, grey).
// Readers of other programs' files refuse a video stream in any other format at its open,
// and the decoder refuses such a picture, each with one line naming the format.
#pragma once

namespace vq {

// `format` is an FFmpeg pixel format (AVPixelFormat); false for formats not shown and for
// an unknown format (negative).
bool PictureFormatShown(int format);

} // namespace vq

// H.264 / H.265 framing helpers: start-code search and in-place conversion between the
// Annex-B byte stream of the frame record (00 00 01 / 00 00 00 01 before each NAL unit)
// and the length-prefixed form of MP4 samples (a 4-byte big-endian length before each
// NAL unit). Stateless; callable from any thread.
#pragma once

#include <cstdint>

// First position q in [p, end - 3) where 00 00 01 begins (at least one byte must follow
// it), or end. Callers wanting a 4-byte start code step back one byte when the byte
// before the result is 0 and the result lies strictly inside the range.
const uint8_t* mp4_avc_find_startcode(const uint8_t* p, const uint8_t* end);

// First position in [cur, end) where the four bytes 00 00 00 01 begin, or end.
const uint8_t* kmp_avc_find_startcode(const uint8_t* cur, const uint8_t* end);

// Walks the NAL units of an Annex-B buffer. Units are split at 3- and 4-byte start codes
// (a zero byte before 00 00 01 belongs to the start code); the zero bytes and the 01 of a
// start code are skipped; bytes before the first start code are ignored. Zero bytes in
// front of a start code beyond the one it absorbs stay at the end of the unit before.
class VQNalUnitWalker {
public:
    VQNalUnitWalker(const uint8_t* data, const uint8_t* end);
    // Next unit: true with [*unit, *unit + *size), false when none is left.
    bool Next(const uint8_t** unit, uint32_t* size);

private:
    const uint8_t* m_pos;
    const uint8_t* m_end;
};

// Start of the start code found by mp4_avc_find_startcode in [p, end), moved back one
// byte onto a preceding zero (a 4-byte code); end when there is none.
const uint8_t* vq_find_startcode_with_zero(const uint8_t* p, const uint8_t* end);

// Length-prefixed sample -> Annex B, in place. A sample that already begins with
// 00 00 00 01 is left as it is. Returns 0, or -1 (sample untouched) when the NAL lengths
// do not add up exactly to `size`.
int vq_write_mp4_to_annexb(uint8_t* data, int size);

// Annex B -> length-prefixed sample, in place. Only 4-byte start codes separate units
// (a 3-byte one stays inside the unit before it). Returns 0, or -1 (sample untouched)
// when the sample does not begin with 00 00 00 01 or holds an empty unit (two start
// codes back to back, or a start code at the very end).
int vq_write_annexb_to_mp4(uint8_t* data, int size);

/*
 * Converts segments between wire bytes and the segment struct, using shifts so the result does not
 * depend on the host's byte order. Parsing copies no payload, so the datagram must outlive the use
 * of the parsed segment.
 */
#include "core/ptcp/ptcp_segment.h"

#include <cstdio>

namespace vq_ptcp {

namespace {

uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The shift is done in int and then narrowed: bytes 0x12 0x34 give 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

} // namespace

parse_result parse_segment(const uint8_t* bytes, std::size_t size, segment& out, std::string* why) {
    char text[64];
    // Both size checks come before the first byte is read, and a refusal leaves `out` untouched.
    if (size > MAX_PACKET) {
        if (why) {
            std::snprintf(text, sizeof text, "len(%zu) > MAX_PACKET(%u)", size, MAX_PACKET);
            *why = text;
        }
        return parse_result::too_long;
    }
    // Exactly 24 bytes pass: a bare header gives len 0.
    if (size < HEADER_SIZE || bytes == nullptr) {
        if (why) {
            std::snprintf(text, sizeof text, "size(%zu)<head-24", size);
            *why = text;
        }
        return parse_result::too_short;
    }
    out.conv = get32(bytes);
    out.seq = get32(bytes + 4);
    out.ack = get32(bytes + 8);
    // Byte 12 is the control byte: written 0, never read.
    out.flags = bytes[13];
    out.wnd = get16(bytes + 14);
    out.tsval = get32(bytes + 16);
    out.tsecr = get32(bytes + 20);
    out.data = bytes + HEADER_SIZE;
    // The cast loses nothing, since the size is at most 65535 here and len at most 65511.
    out.len = static_cast<uint32_t>(size - HEADER_SIZE);
    return parse_result::ok;
}

void write_header(uint8_t* out, const segment& seg) {
    put32(out, seg.conv);
    put32(out + 4, seg.seq);
    put32(out + 8, seg.ack);
    out[12] = 0;
    out[13] = seg.flags;
    put16(out + 14, seg.wnd);
    put32(out + 16, seg.tsval);
    put32(out + 20, seg.tsecr);
}

uint32_t peek_conv(const uint8_t* bytes, std::size_t size) {
    // A result of 0 can also be a real id of 0, so it does not prove that the datagram was short.
    return (bytes && size >= 4) ? get32(bytes) : 0;
}

} // namespace vq_ptcp

/*
 * Writes and reads little-endian integers byte by byte, so the result does not depend on the
 * processor's byte order, and builds whole frames from them.
 */
#include "v1/common/v1_frame.h"

#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

int append_u8(buffer& out, std::uint8_t v)
{
    return out.append(&v, 1);
}

int append_u16le(buffer& out, std::uint16_t v)
{
    // The low byte goes first: 0x1234 is stored as 34 12.
    const unsigned char bytes[2] = {static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>(v >> 8)};
    return out.append(bytes, sizeof bytes);
}

int append_u32le(buffer& out, std::uint32_t v)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>((v >> 8) & 0xFF),
                                    static_cast<unsigned char>((v >> 16) & 0xFF),
                                    static_cast<unsigned char>((v >> 24) & 0xFF)};
    return out.append(bytes, sizeof bytes);
}

std::uint16_t read_u16le(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t read_u32le(const unsigned char* p)
{
    // Each byte is widened to unsigned before the shift; as a signed int, a top byte of 0x80 or
    // more would not fit after shifting by 24.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

int append_frame(buffer& out, std::uint8_t type, std::string_view payload)
{
    // The largest accepted payload is 16,777,210 bytes, which makes a frame of 16,777,215, one
    // below the limit.
    if (payload.size() + kFrameHeadSize >= kFrameLimit)
        return vq_p2p_alloc_error;
    // Room for the whole frame first, so a failure leaves nothing half written.
    const int ret = out.ensure_writeable_bytes(kFrameHeadSize + payload.size());
    if (ret != vq_p2p_success)
        return ret;
    append_u8(out, type);
    append_u32le(out, static_cast<std::uint32_t>(payload.size()));
    return out.append(payload.data(), payload.size());
}

} // namespace vq_p2p_v1

/*
 * Converts the message head between its 16 wire bytes and MsgHeadWrap, with read and write sharing
 * one set of offsets, and sorts main codes into the login classes.
 */
#include "vq_common/vq_msg_head.h"

#include "vq_common/vq_bytes.h"

namespace vqnet {

// Checks no value, so p must hold 16 readable bytes and an oversized size field passes through.
MsgHeadWrap MsgHeadWrap::read(const std::uint8_t* p)
{
    MsgHeadWrap h;
    h.flags = p[0];
    h.reserved = p[1];
    h.ack = load_u16(p + 2);
    h.main = load_u16(p + 4);
    h.sub = load_u16(p + 6);
    h.size = load_u32(p + 8);
    h.seq = load_u32(p + 12);
    return h;
}

void MsgHeadWrap::write(std::uint8_t* p) const
{
    p[0] = flags;
    p[1] = reserved;
    store_u16(p + 2, ack);
    store_u16(p + 4, main);
    store_u16(p + 6, sub);
    store_u32(p + 8, size);
    store_u32(p + 12, seq);
}

bool is_login_main(std::uint16_t main)
{
    switch (main) {
    case 31: case 617: case 619: case 622: case 624: case 627: case 629:
    case 637: case 638: case 641: case 642:
        return true;
    default:
        return false;
    }
}

bool is_media_login_main(std::uint16_t main)
{
    return is_login_main(main) || main == 645 || main == 647;
}

} // namespace vqnet

// Feeds what a device answers on the exchanges of their own socket (log query, parameter
// export and import, binary capture) to the exchange's readers: the reply counted only
// with the request's codes and sequence number, its body copied whole, and the capture's
// picture of an announced length (refused past the cap before anything is allocated).
//
// Input: byte 0 picks the protection mode (bits 0-1) and the exchange (bits 2-3: query,
// export, import, capture); bytes 1-4 the request's sequence number; the rest is what the
// device sends before it closes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_peer_socket.h"
#include "vq_exchange/dev_exchange.h"

namespace {

std::uint32_t exchange_fuzz_u32(const std::uint8_t* p)
{
    return p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

bool exchange_fuzz_reply(fuzz_peer::PeerSocket& socket, std::uint16_t main, std::uint32_t seq,
                         vqnet::dev_exchange_result& out)
{
    MsgBuf reply;
    if (!socket.RecvMsg(reply, nullptr))
        return false;
    out = vqnet::count_exchange_reply(reply, main, seq);
    if (!out.counted && !out.body.empty())
        __builtin_trap();
    if (out.counted && out.body.size() != reply.head.size)
        __builtin_trap();
    if (!out.body.empty())
        fuzz_peer::touch(out.body.data(), out.body.size());
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    static const std::uint16_t mains[] = {328, 415, 414, 306};
    const unsigned which = (data[0] >> 2) & 3;
    const std::uint16_t main = mains[which];
    const std::uint32_t seq = exchange_fuzz_u32(data + 1);
    const int fd = fuzz_peer::feed(data + 5, size - 5);
    if (fd < 0)
        return 0;
    fuzz_peer::PeerSocket socket(fd, fuzz_peer::mode_of(data[0]));
    vqnet::dev_exchange_result first;
    if (!exchange_fuzz_reply(socket, main, seq, first))
        return 0;
    if (which == 2 && first.counted && first.ack == 0) {
        vqnet::dev_exchange_result second;
        exchange_fuzz_reply(socket, main, seq, second);
    } else if (which == 3) {
        const std::uint32_t length = vqnet::capture_announced_length(first);
        std::vector<std::uint8_t> picture;
        const bool whole = length != 0 && vqnet::receive_exchange_bytes(socket, picture, length);
        if (length > vqnet::kExchangeBodyMax && !picture.empty())
            __builtin_trap();
        if (whole && picture.size() != length)
            __builtin_trap();
    }
    return 0;
}

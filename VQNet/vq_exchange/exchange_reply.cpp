/*
 * Decides whether a reply belongs to its request, and reads the announced length and the bytes of
 * a capture.
 */
#include "vq_job/VQSyncSocketWrapper.h"
#include "vq_exchange/dev_exchange.h"

namespace vqnet {

dev_exchange_result count_exchange_reply(const MsgBuf& reply, std::uint16_t main, std::uint32_t seq)
{
    dev_exchange_result r;
    if (reply.head.main != main || reply.head.sub != 0 || reply.head.seq != seq)
        return r;
    // Counted means matched, not accepted: a refusal still arrives here with its non-zero ack.
    r.counted = true;
    r.ack = reply.head.ack;
    if (reply.head.size > 0)
        r.body.assign(reply.body(), reply.body() + reply.head.size);
    return r;
}

std::uint32_t capture_announced_length(const dev_exchange_result& reply)
{
    if (!reply.counted || reply.ack != 0 || reply.body.size() < 4)
        return 0;
    const std::uint8_t* p = reply.body.data();
    // Widened before shifting, so a top byte of 0x80 or more cannot overflow int. Bytes 00 10 00
    // 00 give 4096.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

bool receive_exchange_bytes(VQSyncSocketWrapper& sock, std::vector<std::uint8_t>& out, std::uint32_t length)
{
    // Checked before anything is allocated: an announced length past the cap reads nothing.
    if (length > kExchangeBodyMax)
        return false;
    out.assign(length, 0);
    // On failure `out` keeps its full length.
    return sock.Recv(out.data(), length);
}

} // namespace vqnet

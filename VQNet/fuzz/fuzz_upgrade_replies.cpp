// Feeds what a device answers during a remote upgrade, as messages on the upgrade's
// socket, to the readers of those answers: the parts it wants, the checksum's reply, the
// flash progress and the camera progress records. A camera record handed on lies whole
// inside the message body.
//
// Input: byte 0 picks the protection mode (bits 0-1) and the upgrade kind's main code
// (bits 2-3); bytes 1-4 the checksum's sequence number; the rest is what the device
// sends before it closes.
#include <cstddef>
#include <cstdint>

#include "fuzz_peer_socket.h"
#include "vq_upgrade/upgrade_replies.h"

namespace {

constexpr int kUpgradeFuzzReplies = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    static const std::uint16_t mains[] = {5139, 729, 5140, 730};
    const std::uint16_t main = mains[(data[0] >> 2) & 3];
    const std::uint32_t seq = data[1] | std::uint32_t{data[2]} << 8 | std::uint32_t{data[3]} << 16 |
                              std::uint32_t{data[4]} << 24;
    const int fd = fuzz_peer::feed(data + 5, size - 5);
    if (fd < 0)
        return 0;
    fuzz_peer::PeerSocket socket(fd, fuzz_peer::mode_of(data[0]));
    MsgBuf reply;
    for (int i = 0; i < kUpgradeFuzzReplies; ++i) {
        reply.release_large();
        if (!socket.RecvMsg(reply, nullptr))
            break;
        const std::uint8_t* body = reply.body();
        const std::uint8_t* end = body + reply.head.size;
        (void)vqnet::upgrade_parts_answer(reply);
        (void)vqnet::upgrade_checksum_reply(reply, main, seq);
        unsigned percent = 0;
        (void)vqnet::upgrade_flash_step(reply, percent);
        vqnet::upgrade_camera_records(reply, [&](const std::uint8_t* record, std::uint32_t, bool) {
            // The caller's progress record: camera number and state at least.
            if (record < body || record + 12 > end)
                __builtin_trap();
            fuzz_peer::touch(record, 12);
        });
    }
    return 0;
}

// Feeds arbitrary bytes through a socket pair to the receivers of the blocking message
// socket, as a device would send them: RecvMsg (stream and datagram, in each protection
// mode), RecvPack (stream and datagram) with the packs assembled by FrameBuf::AddPack,
// and RecvFrameV1. The first byte picks receiver, transport and mode; the rest is what
// the peer sends before it closes. Every receive ends (the peer's close or a short
// receive time-out), so each input runs a bounded number of calls.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vq_common/vq_media_pack.h"
#include "vq_job/VQSyncSocketWrapper.h"

namespace {

constexpr std::size_t kMaxInput = 60000; // fits one socket buffer, so the writer never blocks
constexpr int kMaxReceives = 16;

class FuzzSocket : public VQSyncSocketWrapper {
public:
    FuzzSocket(int fd, bool tcp, int mode) : VQSyncSocketWrapper(nullptr, "fuzz")
    {
        m_sock = fd;
        m_tcp = tcp;
        SetMode(mode);
        timeval tv{0, 2000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > kMaxInput + 1)
        return 0;
    const std::uint8_t selector = data[0];
    const bool tcp = (selector & 0x10) == 0;
    static const int modes[] = {0, 1, 2, 4};
    const int mode = modes[(selector >> 2) & 3];
    int fds[2];
    if (socketpair(AF_UNIX, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    if (size > 1 && send(fds[1], data + 1, size - 1, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    shutdown(fds[1], SHUT_WR);
    close(fds[1]);

    FuzzSocket s(fds[0], tcp, mode); // owns fds[0] from here
    const int receives = tcp ? kMaxReceives : 1;
    switch (selector & 3) {
    case 0:
    case 3: {
        MsgBuf buf;
        bool device_flag = false;
        for (int i = 0; i < receives && s.RecvMsg(buf, &device_flag); ++i) {
            // What the caller reads: the body inside its area.
            volatile std::uint8_t sink = 0;
            const std::size_t area = buf.large ? buf.large_size : MsgBuf::kDataSize - buf.head.extension_length();
            if (buf.head.size > area)
                __builtin_trap();
            if (buf.head.size)
                sink = buf.body()[buf.head.size - 1];
            (void)sink;
        }
        break;
    }
    case 1: {
        vqnet::PackBuf pack;
        vqnet::FrameBuf frame;
        const bool check = (selector & 0x20) != 0;
        for (int i = 0; i < receives && s.RecvPack(pack); ++i) {
            if (pack.length > sizeof pack.data)
                __builtin_trap();
            if (vqnet::FrameBuf::AddPack(frame, pack, check) &&
                frame.frame_offset + frame.frame_length > frame.capacity)
                __builtin_trap();
        }
        break;
    }
    default: {
        vqnet::FrameBuf frame;
        std::uint8_t head[16] = {};
        unsigned cipher = 0;
        for (int i = 0; i < receives && s.RecvFrameV1(frame, head, cipher); ++i) {
            if (frame.frame_offset + frame.frame_length > frame.capacity)
                __builtin_trap();
        }
        break;
    }
    }
    return 0;
}

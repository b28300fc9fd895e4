// Cost of the peer-to-peer pooled buffers: frames appended and consumed through a buffer
// of each generation, against memcpy of the same frames into and out of a plain block,
// measured in the same run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "v0/common/buffer.h"
#include "v1/common/buffer.h"

namespace {

constexpr int kRounds = 2000000;
constexpr std::size_t kFrame = 1400;

template <class Buffer>
double BufferNsPerFrame()
{
    std::vector<unsigned char> frame(kFrame, 0x5a), out(kFrame);
    Buffer buffer;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        buffer.append(frame.data(), kFrame);
        if (i % 3 == 2) {
            // Consume three frames at once, as a reader does after a burst.
            for (int k = 0; k < 3; ++k) {
                std::memcpy(out.data(), buffer.read_begin(), kFrame);
                buffer.update_read_index(kFrame);
            }
        }
    }
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    std::printf("  (check %d)\n", out[kFrame - 1]);
    return ns / kRounds;
}

double MemcpyNsPerFrame()
{
    std::vector<unsigned char> frame(kFrame, 0x5a), out(kFrame), block(4 * kFrame);
    std::size_t write = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        std::memcpy(block.data() + write, frame.data(), kFrame);
        write += kFrame;
        if (i % 3 == 2) {
            for (std::size_t read = 0; read < write; read += kFrame)
                std::memcpy(out.data(), block.data() + read, kFrame);
            write = 0;
        }
    }
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    std::printf("  (check %d)\n", out[kFrame - 1]);
    return ns / kRounds;
}

} // namespace

int main()
{
    const double reference = MemcpyNsPerFrame();
    const double v0 = BufferNsPerFrame<vq_p2p::buffer>();
    const double v1 = BufferNsPerFrame<vq_p2p_v1::buffer>();
    std::printf("frame of %zu bytes appended and consumed:\n", kFrame);
    std::printf("  memcpy reference       %7.1f ns\n", reference);
    std::printf("  vq_p2p::buffer         %7.1f ns  (%.2fx the reference)\n", v0, v0 / reference);
    std::printf("  vq_p2p_v1::buffer      %7.1f ns  (%.2fx the reference)\n", v1, v1 / reference);
    return 0;
}

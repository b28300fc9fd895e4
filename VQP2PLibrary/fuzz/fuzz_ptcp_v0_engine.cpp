// The first generation's engine under the shared pseudo-TCP drive (ptcp_engine_drive.h):
// its connect exchange, then fuzzed deliveries, losses, reorderings, forged segments,
// sends, reads and closes. It reopens its window by steps after a read, so it may announce
// less than its free space.
#include <cstddef>
#include <cstdint>

#include "fuzz/ptcp_engine_drive.h"
#include "v0/ptcp/pseudo_tcp.h"

namespace {

class owner final : public vq_ptcp_v0::IPseudoTcpNotify {
public:
    explicit owner(ptcp_fuzz::wire& w) : w(w) {}
    void OnTcpOpened() override {}
    void OnTcpReadReady() override {}
    void OnTcpWriteReady() override {}
    void OnTcpClosed() override {}
    void OnTcpClockChanged() override {}
    int TcpWritePacket(pj::shared_buffer& p, bool) override {
        w.took(p.data(), p.size());
        return 0;
    }
    ptcp_fuzz::wire& w;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    ptcp_fuzz::fuzz_clock clock;
    ptcp_fuzz::wire wires[2];
    owner owners[2] = {owner(wires[0]), owner(wires[1])};
    return ptcp_fuzz::drive<vq_ptcp_v0::PseudoTcp>(
        data, size, clock, wires, [&](int side) { return vq_ptcp_v0::PseudoTcp(&owners[side], 9, &clock); },
        false);
}

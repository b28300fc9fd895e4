// The second generation's engine under the shared pseudo-TCP drive (ptcp_engine_drive.h):
// fuzzed deliveries, losses, reorderings, forged segments, sends, reads and closes.
#include <cstddef>
#include <cstdint>

#include "fuzz/ptcp_engine_drive.h"
#include "v1/ptcp/pseudo_tcp.h"

namespace {

// Links one engine to its wire: single packets are recorded there and reported with 0, while the
// list overload records nothing and returns 2. The wire is held by reference and must outlive the
// owner.
class owner final : public vq_ptcp::IPseudoTcpNotify {
public:
    explicit owner(ptcp_fuzz::wire& w) : w(w) {}
    void OnTcpOpened() override {}
    void OnTcpReadReady() override {}
    void OnTcpWriteReady() override {}
    void OnTcpClosed() override {}
    void OnTcpClockChanged(uint32_t) override {}
    int TcpWritePacket(pj::shared_buffer& p) override {
        w.took(p.data(), p.size());
        return 0;
    }
    int TcpWritePacket(std::list<vq_ptcp::packet_buffer>&, bool) override { return 2; }
    void OnTcpNoData() override {}
    ptcp_fuzz::wire& w;
};

} // namespace

// Clock, wires and owners are locals declared ahead of the drive, because the engines it creates
// point to them. The factory builds an engine for the given side with that side's owner, and both
// sides share one clock.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    ptcp_fuzz::fuzz_clock clock;
    ptcp_fuzz::wire wires[2];
    owner owners[2] = {owner(wires[0]), owner(wires[1])};
    return ptcp_fuzz::drive<vq_ptcp::PseudoTcp>(
        data, size, clock, wires, [&](int side) { return vq_ptcp::PseudoTcp(&owners[side], 9, false, &clock); },
        true);
}

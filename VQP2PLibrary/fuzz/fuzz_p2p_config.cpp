// Feeds rendezvous replies (any bytes; those that parse as JSON) to the relay and punch
// configuration readers. An accepted reply always holds 1 to 32 servers with ports 1 to
// 65535 and values inside their bounds; a refused one keeps nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "v1/common/json_util.h"
#include "v1/session/p2p_config.h"

using namespace vq_p2p_v1;

namespace {

template <class Config>
void check_servers(const Config& c, bool ok)
{
    if (!ok) {
        if (!c.server_list.empty())
            std::abort();
        return;
    }
    if (c.server_list.empty() || c.server_list.size() > kConfigServerCap)
        std::abort();
    for (const auto& s : c.server_list)
        if (s.port == 0 || s.ip.empty())
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Json::Value reply;
    if (!parse_json(std::string_view(reinterpret_cast<const char*>(data), size), reply))
        return 0;
    p2p_turn_config turn;
    check_servers(turn, turn.init_iot_config("fuzz", reply));
    if (turn.create_time > kConfigTimeCapMs || turn.work_heartbeat_timeout > kConfigTimeCapMs)
        std::abort();
    p2p_stun_config stun;
    const bool ok = stun.init_iot_config("fuzz", reply);
    check_servers(stun, ok);
    if (ok) {
        if (stun.retransmit.empty() || stun.mtu_size < kMtuMin || stun.mtu_size > kMtuMax ||
            stun.send_packet_us == 0 || stun.times_per_ip > kTimesPerIpCap ||
            stun.recv_buf_per_stream > kRecvBufPerStreamCap || stun.pair_timeout > kConfigTimeCapMs ||
            stun.batch_punch_interval_time > kConfigIntervalCapS)
            std::abort();
        for (const std::uint32_t step : stun.retransmit)
            if (step == 0 || step > kConfigTimeCapMs)
                std::abort();
    }
    return 0;
}

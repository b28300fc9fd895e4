/*
 * Turns the JSON reply into the two configurations by one scheme. The server list is read into a
 * local vector first, and an empty result returns false before any member is written; only then
 * are the scalars filled. Numbers are fetched as 64-bit values and bounded before they are
 * narrowed, so a huge value cannot wrap into a plausible small one. The punch reader goes further:
 * it fills in defaults, limits the socket count by the process configuration and passes two values
 * on to the rendezvous port.
 */
#include "v1/session/p2p_config.h"

#include <algorithm>
#include <limits>

#include "v1/common/global_config.h"
#include "v1/common/json_util.h"
#include "v1/common/log.h"
#include "v1/iot/rendezvous_port.h"

namespace vq_p2p_v1 {

namespace {

template <class... Args>
void log_line(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args)
{
    log::instance().write(kModuleP2p, level, format, std::forward<Args>(args)...);
}

// An unsigned 32-bit member; missing, of another type or above 32 bits reads as 0.
std::uint32_t read_u32(const Json::Value& reply, const char* key)
{
    // The range is tested before the cast: 4294967301 gives 0, where a bare cast would give 5.
    const auto v = json_uint64(reply, key);
    return v && *v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(*v) : 0;
}

// A time member in milliseconds, at most the cap (larger values, however wide, give it).
std::uint32_t read_time(const Json::Value& reply, const char* key, std::uint32_t cap = kConfigTimeCapMs)
{
    const auto v = json_uint64(reply, key);
    // Unlike read_u32, an oversized value saturates: 4294967301 gives 120000 under the default
    // cap. The minimum is taken in 64 bits, so the cast cannot lose anything.
    return v ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, cap)) : 0;
}

// For values that are not milliseconds; the cap has no default here, so the caller must name one
// in the member's own unit.
std::uint32_t read_capped(const Json::Value& reply, const char* key, std::uint32_t cap)
{
    return read_time(reply, key, cap);
}

// The usable entries of "server_list", at most the cap, in reply order.
std::vector<p2p_server_entry> read_servers(const Json::Value& list, bool with_time)
{
    std::vector<p2p_server_entry> servers;
    if (!list.isArray())
        return servers;
    for (const Json::Value& element : list) {
        // Counts accepted entries, so skipped ones do not use up the cap: 5 bad entries followed
        // by 40 good ones still yield 32.
        if (servers.size() >= kConfigServerCap)
            break;
        const auto ip = json_string(element, "ip");
        const auto port = json_uint64(element, "port");
        if (!ip || ip->empty() || !port || *port == 0 || *port > 65535)
            continue;
        p2p_server_entry entry;
        entry.ip = *ip;
        entry.port = static_cast<std::uint16_t>(*port);
        // Bounded by 32 bits only, not by the 120000 cap; it stays 0 for the punch servers, whose
        // reader passes false.
        if (with_time)
            entry.time = read_u32(element, "time");
        servers.push_back(std::move(entry));
    }
    return servers;
}

// The object test must come first, since JsonCpp's isMember fails on a value such as an array or a
// string. The member's own type is left to read_servers, which returns an empty list for a
// non-array.
bool has_server_list(const Json::Value& reply)
{
    return reply.isObject() && reply.isMember("server_list");
}

} // namespace

bool p2p_turn_config::init_iot_config(const std::string& tag, const Json::Value& reply)
{
    if (!has_server_list(reply)) {
        log_line(spdlog::level::err, "[{}] <init_turn_info>, but_had_no_server_list_object", tag);
        return false;
    }
    // Read into a local list so that a refusal leaves the configuration untouched.
    std::vector<p2p_server_entry> servers = read_servers(reply["server_list"], true);
    if (servers.empty()) {
        log_line(spdlog::level::err, "[{}] <init_turn_info>, but_server_list_is_empty", tag);
        return false;
    }
    for (p2p_server_entry& s : servers)
        server_list.push_back(std::move(s));
    create_time = read_time(reply, "create_time");
    free_heartbeat_time = read_time(reply, "free_heartbeat_time");
    free_heartbeat_timeout = read_time(reply, "free_heartbeat_timeout");
    work_heartbeat_time = read_time(reply, "work_heartbeat_time");
    work_heartbeat_timeout = read_time(reply, "work_heartbeat_timeout");
    report_log = json_bool(reply, "report_log").value_or(false);
    uuid = json_string(reply, "uuid").value_or(std::string());
    random = json_uint64(reply, "random").value_or(0);
    id = json_string(reply, "id").value_or(std::string());
    return true;
}

bool p2p_stun_config::init_iot_config(const std::string& tag, const Json::Value& reply)
{
    if (!has_server_list(reply)) {
        log_line(spdlog::level::err, "[{}] <init_stun_info>, but_had_no_server_list_object", tag);
        return false;
    }
    std::vector<p2p_server_entry> servers = read_servers(reply["server_list"], false);
    if (servers.empty()) {
        log_line(spdlog::level::err, "[{}] <init_stun_info>, but_server_list_is_empty", tag);
        return false;
    }
    for (p2p_server_entry& s : servers)
        server_list.push_back(std::move(s));

    // The reply is const, so a missing member yields a null value instead of being inserted, and
    // falls through to the default below.
    const Json::Value& steps = reply["retransmit"];
    if (steps.isArray()) {
        for (const Json::Value& step : steps) {
            const auto v = json_as_uint64(step);
            // A zero step is dropped, not replaced: [0, 200, 500000] becomes 200 and 120000.
            if (v && *v != 0)
                retransmit.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, kConfigTimeCapMs)));
        }
    }
    // Covers a missing member, one that is no array and one without a usable step, so there is at
    // least one step afterwards.
    if (retransmit.empty())
        retransmit.push_back(kRetransmitDefault);

    const auto mtu = json_uint64(reply, "mtu_size");
    // Zero is tested before the clamp, which would otherwise turn it into 576; 100 does give 576,
    // and 9000 gives 1472.
    if (!mtu || *mtu == 0)
        mtu_size = kMtuDefault;
    else
        mtu_size = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*mtu, kMtuMin, kMtuMax));
    create_time = read_time(reply, "create_time");
    pair_timeout = read_time(reply, "pair_timeout");
    heartbeat_time = read_time(reply, "heartbeat_time");
    dev_heartbeat_timeout = read_time(reply, "dev_heartbeat_timeout");
    client_heartbeat_timeout = read_time(reply, "client_heartbeat_timeout");
    work_heartbeat_timeout = read_time(reply, "work_heartbeat_timeout");
    send_packet_us = read_u32(reply, "send_packet_us");
    // Also catches a value above 32 bits, which read_u32 has turned into 0.
    if (send_packet_us == 0)
        send_packet_us = kSendPacketUsDefault;
    times_per_ip = read_capped(reply, "times_per_ip", kTimesPerIpCap);
    socket_number = read_u32(reply, "socket_number");
    report_log = json_bool(reply, "report_log").value_or(false);
    max_punch_same = read_u32(reply, "max_punch_same");
    uuid = json_string(reply, "uuid").value_or(std::string());
    random = json_uint64(reply, "random").value_or(0);
    max_stream_per_stun = read_u32(reply, "max_stream_per_stun");
    easy_punch_count_same_time = read_u32(reply, "easy_punch_count_same_time");
    batch_punch_interval_time = read_capped(reply, "batch_punch_interval_time", kConfigIntervalCapS);
    recv_buf_per_stream = read_capped(reply, "recv_buf_per_stream", kRecvBufPerStreamCap);

    // -1 (no limit) compares as the largest unsigned value and never caps.
    const auto limit = static_cast<std::uint32_t>(global_config::instance().get_max_fd_number());
    // With a limit of 1024, a requested 3000 becomes 1024 and a requested 500 stays. The line is
    // logged before the assignment because it prints both numbers.
    if (limit < socket_number) {
        log_line(spdlog::level::warn, "[{}] <init_stun_info>, set_max_fd_from_{}_to_{}", tag, socket_number, limit);
        socket_number = limit;
    }
    // Comes last, so a refused reply changes no scheduling, and the interval is already held to
    // 120. Without a rendezvous port the step is skipped and the configuration still counts as
    // read.
    if (const auto port = get_rendezvous_port())
        port->update_stun_parallel_count(easy_punch_count_same_time, batch_punch_interval_time);
    return true;
}

} // namespace vq_p2p_v1

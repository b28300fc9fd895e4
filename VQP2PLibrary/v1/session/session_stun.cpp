/*
 * Drives the sending side of a UDP punch socket: verify probes to the listed servers and syn
 * datagrams to candidate addresses, each repeated by its own timer. set_p2p_util supplies the
 * configuration that the probes need. On the fd0 socket, packer then starts each kind of sending
 * once its targets are known, and handle_timer resends and arms the next wait. Both stop when the
 * socket stops running or the punch succeeds, and the probes also stop once all servers have
 * answered. The server list and its states are used by the same index, so their sizes must agree.
 */
#include "v1/session/session_stun.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/common/datagram_batch.h"
#include "v1/common/p2p_protocol.h"
#include "v1/common/v1_frame.h"
#include "v1/session/session_stun_detail.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

using session_stun_detail::kProbeMark;
using session_stun_detail::parse_ipv4;
using session_stun_detail::host_text;

constexpr std::uint32_t kMinTimingMs = 1000;
constexpr std::uint32_t kDefaultRetransmitMs = 50;
constexpr std::uint32_t kOtherRetransmitMs = 500;
// The router's retransmit steps pace probes to every STUN server at once: a step under
// this would let one reply make us flood them.
constexpr std::uint32_t kMinRetransmitStepMs = 50;
constexpr std::uint32_t kReadRoom = 1536;

// Zero is drawn again, so a tag is never 0.
std::uint32_t draw_tag()
{
    std::uint32_t tag = 0;
    while (tag == 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&tag), sizeof(tag)) != 1)
            return 0x5a5a5a5a; // the random source failed: a fixed tag still refuses strangers' echoes of others
    }
    return tag;
}

} // namespace

session_stun::session_stun(io_context& ctx, std::string did, std::weak_ptr<client_base> manager,
                           std::string protocol, std::chrono::steady_clock::time_point start_time, bool fd0,
                           std::uint32_t remote_port)
    : client_net<udp>(ctx, std::move(did), "session_stun", std::move(manager), 0, fd0),
      fd0_(fd0),
      syn_timer_(ctx.context()),
      verify_timer_(ctx.context()),
      last_heartbeat_log_(std::chrono::steady_clock::now()),
      start_time_(start_time),
      protocol_(std::move(protocol)),
      remote_port_(remote_port),
      tag_(draw_tag())
{
    log_module_ = kModuleP2p;
    min_read_room = kReadRoom;
    read_grow = kReadRoom;
}

session_stun::~session_stun() = default;

// ---- helpers ----

bool session_stun::address_key(const std::string& ip, std::uint16_t port, std::uint64_t& key)
{
    in_addr a{};
    if (port == 0 || !parse_ipv4(ip, a))
        return false;
    const std::uint32_t host = ntohl(a.s_addr);
    // Unspecified, multicast (224/4) and the broadcast address are never punched.
    if (host == 0 || (host >> 28) == 0xE || host == 0xFFFFFFFFu)
        return false;
    const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
    const std::uint32_t le = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                             std::uint32_t(b[3]) << 24;
    key = std::uint64_t(le) | std::uint64_t(port) << 32;
    return true;
}

std::string session_stun::masked_label(const std::string& ip, std::uint16_t port)
{
    const auto first = ip.find('.');
    const auto last = ip.rfind('.');
    std::string head = "null";
    if (first != std::string::npos && last != first)
        head = ip.substr(0, first) + "***" + ip.substr(last + 1);
    return head + "_" + std::to_string(port);
}

std::uint32_t session_stun::elapsed_ms() const
{
    const auto d = std::chrono::steady_clock::now() - start_time_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // A start time still ahead gives 0, where a cast of the negative value would give a huge
    // number.
    return ms <= 0 ? 0 : static_cast<std::uint32_t>(ms);
}

// A value of 0 keeps the present setting, and anything up to 1000 ms becomes 1000: 300 is raised
// to 1000, while 5000 is taken as it is.
void session_stun::apply_timing(std::uint32_t create, std::uint32_t heartbeat, std::uint32_t timeout)
{
    auto take = [](std::uint32_t& member, std::uint32_t value) {
        if (value == 0 || value == member)
            return;
        member = value < kMinTimingMs + 1 ? kMinTimingMs : value;
    };
    take(conn_timeout, create);
    take(heartbeat_interval, heartbeat);
    take(recv_timeout, timeout);
    recv_elapsed = 0;
}

void session_stun::drop(const char* why, const udp::endpoint& from)
{
    ++dropped_;
    write_log(spdlog::level::debug, "[{}] <unpacker_udp_msg> dropped ({}) from {}", why,
              masked_label(from.address().to_string(), from.port()));
}

void session_stun::send_to(buffer&& datagram, const udp::endpoint& to)
{
    datagram.set_endpoint(to);
    send_in_loop(std::move(datagram));
}

// Both address and port have to match, so a datagram from another port of a server's host gives
// -1. The index also fits server_state.
int session_stun::server_index(const udp::endpoint& from) const
{
    if (!config_)
        return -1;
    const std::string ip = from.address().to_string();
    // Only servers that have their state: the list and the states are sized together at
    // the start, and an index past the states would write past them.
    const std::size_t n = std::min(config_->server_list.size(), config_->server_state.size());
    for (std::size_t i = 0; i < n; ++i)
        if (config_->server_list[i].ip == ip && config_->server_list[i].port == from.port())
            return static_cast<int>(i);
    return -1;
}

// ---- configuration and start ----

int session_stun::set_p2p_util(const std::shared_ptr<p2p_stun_config>& config)
{
    if (!config)
        return vq_p2p_param_err;
    if (config->server_state.size() != config->server_list.size())
        config->server_state.resize(config->server_list.size());
    if (fd0_) {
        for (const p2p_server_entry& s : config->server_list) {
            report_entry& e = reports_[host_text(s.ip, s.port)];
            e.json["host"] = host_text(s.ip, s.port);
            e.json["state"] = "pair wait";
            e.type = static_cast<std::uint32_t>(candidate_type::stun_server);
        }
    }
    config_ = config;
    apply_timing(config_->create_time, config_->heartbeat_time, config_->client_heartbeat_timeout);
    return vq_p2p_success;
}

// Each kind of sending starts at most once, since arm_timer sets its started flag. If the send
// fails, the flag stays unset and a later call tries again.
int session_stun::packer(buffer&)
{
    if (!fd0_)
        return vq_p2p_success;
    if (!verify_started_ && config_ && !config_->server_list.empty()) {
        const int r = send_verify_code();
        if (r != 0)
            return r;
        arm_timer(verify_timer, calculate_retransmit_time(1));
    }
    if (!syn_started_ && !candidates_.empty()) {
        if (send_syn(0) != 0)
            return vq_p2p_fail;
        arm_timer(syn_timer, kSynIntervalMs);
    }
    return vq_p2p_success;
}

int session_stun::send_verify_code()
{
    if (!running_ || !config_ || config_->server_list.empty())
        return vq_p2p_fail;
    // The probe tells the server the first retransmit step, with the same lower bound as our own
    // timer: a front value of 20 is sent as 50, and 200 stays 200.
    const std::uint32_t first = std::max(
        config_->retransmit.empty() ? kDefaultRetransmitMs : config_->retransmit.front(), kMinRetransmitStepMs);
    const std::size_t servers = std::min(config_->server_list.size(), config_->server_state.size());
    for (std::size_t i = 0; i < servers; ++i) {
        // On a repeat, only servers that have not answered yet are asked again.
        if (config_->server_state[i].answered)
            continue;
        const p2p_server_entry& s = config_->server_list[i];
        in_addr a{};
        if (!parse_ipv4(s.ip, a))
            continue; // a server that is no IPv4 literal cannot be probed
        buffer probe;
        append_u8(probe, kVerifyProbe);
        // The payload length: one mark byte and four 32-bit values, 1 + 4 * 4 = 17. It must change
        // with the fields below.
        append_u32le(probe, 17);
        append_u8(probe, kProbeMark);
        append_u32le(probe, first);
        append_u32le(probe, config_->pair_timeout);
        // The low half goes first, so the eight bytes together form one little-endian 64-bit
        // number.
        append_u32le(probe, static_cast<std::uint32_t>(config_->random));
        append_u32le(probe, static_cast<std::uint32_t>(config_->random >> 32));
        report_entry& e = reports_[host_text(s.ip, s.port)];
        // Only the first probe's time is reported; repeats leave it alone.
        if (!e.first_probe) {
            e.first_probe = true;
            e.json["send_verify_code"] = Json::UInt(elapsed_ms());
        }
        // The address_v4 constructor takes host order, hence the ntohl.
        send_to(std::move(probe), udp::endpoint(boost::asio::ip::address_v4(ntohl(a.s_addr)), s.port));
    }
    return vq_p2p_success;
}

std::uint32_t session_stun::calculate_retransmit_time(int type)
{
    if (type == 0)
        return kDefaultRetransmitMs;
    if (type != 1)
        return kOtherRetransmitMs;
    if (!config_ || config_->retransmit.empty())
        return kOtherRetransmitMs;
    const auto& list = config_->retransmit;
    // Each call moves one step along the list and then stays on the last: 100, 200, 400 gives 100,
    // 200, 400, 400 and so on. The index never goes back here, so a call made for any other
    // purpose would use up a step.
    const std::uint32_t step = retransmit_index_ < list.size() ? list[retransmit_index_++] : list.back();
    return std::max(step, kMinRetransmitStepMs);
}

void session_stun::arm_timer(timer_type type, std::uint32_t ms)
{
    boost::asio::steady_timer& t = type == syn_timer ? syn_timer_ : verify_timer_;
    (type == syn_timer ? syn_started_ : verify_started_) = true;
    // Setting a new expiry cancels a wait still pending on this timer; its handler then gets an
    // error and returns without sending. The handler holds `self`, so the object outlives the
    // wait.
    t.expires_after(std::chrono::milliseconds(ms));
    auto self = shared_as<session_stun>();
    t.async_wait(context().in_run([self, type](const boost::system::error_code& ec) { self->handle_timer(type, ec); }));
}

void session_stun::handle_timer(timer_type type, const boost::system::error_code& ec)
{
    // Returning without arming again is what ends the repeats, for the probes and the syns alike.
    if (!running_ || ec || is_p2p_success_)
        return;
    if (type == verify_timer) {
        if (config_ && config_->all_answered)
            return;
        // The result is not looked at: a round that could not be sent is simply tried again after
        // the next step.
        send_verify_code();
        arm_timer(verify_timer, calculate_retransmit_time(1));
        return;
    }
    send_syn(0);
    arm_timer(syn_timer, kSynIntervalMs);
}

} // namespace vq_p2p_v1

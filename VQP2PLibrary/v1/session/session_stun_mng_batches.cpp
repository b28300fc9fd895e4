/*
 * Sends the manager's bulk SYN probes in two batches that share one timer. The port batch goes out
 * from the single socket fd0_ to many random ports of the listed addresses; the descriptor batch
 * opens many sockets and lets them probe the listed addresses at their listed ports. The two start
 * calls prepare their batch and arm the timer unless the other has done so. handle_batch_timer
 * then spends a tick's quota on each batch and re-arms itself, until a stop, a cancel or an error
 * ends the chain.
 */
#include "v1/session/session_stun_mng.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <fstream>
#include <random>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "v1/common/global_config.h"
#include "v1/common/json_util.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/session/path_log.h"
#include "v1/session/path_router_call.h"
#include "v1/session/session_stun.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

constexpr std::uint32_t kFirstRandomPort = 1024;
constexpr std::uint32_t kLastRandomPort = 65535;

// The result lies in 1..2147483646, the states a minstd_rand can hold: 2147483647 reduces to 0 and
// becomes 1. A failed or short read falls back to the clock, so there is a seed in either case.
std::uint32_t urandom_seed()
{
    std::uint32_t value = 0;
    std::ifstream in("/dev/urandom", std::ios::binary);
    if (in)
        in.read(reinterpret_cast<char*>(&value), sizeof(value));
    if (!in)
        value = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::uint32_t seed = value % 2147483647u;
    return seed == 0 ? 1 : seed;
}

} // namespace

// ---- batches -------------------------------------------------------------------------

void session_stun_mng::notify_start_batch_port()
{
    write_log(spdlog::level::info,
              "[{}] <notify_start_batch_port>, win_stun:{}, had_batch_port_started:{}, batch_port_empty:{}, size:{}",
              pointer_text(stun_.get()), had_batch_port_started_, config_->batch_port_list.empty(),
              config_->times_per_ip);
    if (stun_ || had_batch_port_started_ || config_->batch_port_list.empty() || config_->times_per_ip == 0)
        return;
    had_batch_port_started_ = true;
    // The draw below rejects repeats, so it could never finish if more ports were wanted than
    // exist. The cap is 65535 - 1024 + 1 = 64512: a times_per_ip of 70000 ends as 64512 distinct
    // ports.
    const std::uint32_t wanted = std::min(config_->times_per_ip, kLastRandomPort - kFirstRandomPort + 1);
    batch_ports_.clear();
    batch_ports_.reserve(wanted);
    std::minstd_rand random(urandom_seed());
    std::uniform_int_distribution<std::uint32_t> pick(kFirstRandomPort, kLastRandomPort);
    // Indexed by the port itself, so a repeat is found without searching batch_ports_.
    std::vector<bool> drawn(kLastRandomPort + 1, false);
    while (running_ && batch_ports_.size() < wanted) {
        const std::uint32_t port = pick(random);
        if (drawn[port])
            continue;
        drawn[port] = true;
        batch_ports_.push_back(static_cast<std::uint16_t>(port));
    }
    // Whichever batch starts second only joins the ticks already running.
    if (!batch_timer_started_) {
        batch_timer_started_ = true;
        start_batch_timer();
    }
}

void session_stun_mng::notify_start_batch_fd()
{
    write_log(spdlog::level::info,
              "[{}] <notify_start_batch_fd>, win_stun:{}, had_batch_fd_started:{}, batch_fd_empty:{}, size:{}",
              pointer_text(stun_.get()), had_batch_fd_started_, config_->batch_fd_list.empty(),
              config_->socket_number);
    if (stun_ || had_batch_fd_started_ || config_->batch_fd_list.empty())
        return;
    had_batch_fd_started_ = true;
    const std::size_t origin_size = ports_.size();
    std::size_t bind_success = 0, fresh = 0;
    // Only the ports held before the batch are tried; ports it binds afresh are in use.
    const std::vector<std::uint16_t> origin(ports_.begin(), ports_.end());
    std::size_t cursor = 0;
    // If fewer descriptors are free than the reserve, room is negative and count becomes 0 instead
    // of wrapping to a huge unsigned number.
    const long room = free_descriptors() - kReservedDescriptors;
    const std::uint32_t count =
        static_cast<std::uint32_t>(std::min<long>(config_->socket_number, std::max(0L, room)));
    for (std::uint32_t k = 0; k < count && running_; ++k) {
        auto session = make_session(false);
        std::uint16_t bound = 0;
        // The cursor runs on across the sockets, so a held port is tried once in the whole batch.
        // One that cannot be bound leaves ports_ and is not handed back later.
        while (cursor < origin.size() && bound == 0) {
            const std::uint16_t port = origin[cursor++];
            bound = session->udp_bind_first(port);
            if (bound != 0)
                ++bind_success;
            else
                ports_.erase(port);
        }
        if (bound == 0) {
            bound = session->udp_bind_first(0);
            if (bound == 0) {
                // Out of descriptors: no further batch socket, the attempt goes on.
                if (free_descriptors() <= kReservedDescriptors)
                    break;
                continue;
            }
            ++fresh;
            ports_.insert(bound);
        }
        session->set_p2p_util(config_);
        session->start("fdx start", 1);
        // The key is read before the move empties session. The index is k + 1 and keeps a gap
        // where a bind failed: sockets 1 and 3 if the second found no port.
        session_stun* key = session.get();
        fdx_stuns_.emplace(key, fdx_entry{std::move(session), k + 1});
    }
    write_log(spdlog::level::info, "[{}] notify_start_batch_fd, origin_size:{}, bind_success_size:{}, new_size:{}",
              origin_size, bind_success, fresh);
    if (!batch_timer_started_) {
        batch_timer_started_ = true;
        start_batch_timer();
    }
}

void session_stun_mng::notify_stop_batch()
{
    write_log(spdlog::level::info, "[{}] <notify_stop_batch>");
    // A tick already due is not aborted by the cancel: the flag ends it too.
    batch_stopped_ = true;
    timer_batch_.cancel();
    for (auto& entry : fdx_stuns_) {
        if (!entry.second.session)
            continue;
        // Puts the socket's port back into ports_, so that hand_back can return it with the
        // others.
        force_close(entry.second.session);
        entry.second.session->stop_post("<notify_stop_batch>", true);
        entry.second.session.reset();
    }
    fdx_stuns_.clear();
    // Clearing the map leaves batch_fd_iter_ dangling; without the start flag a later step takes
    // begin() afresh.
    batch_fd_iter_started_ = false;
}

void session_stun_mng::start_batch_timer()
{
    timer_batch_.expires_after(std::chrono::microseconds(tick_period_us(config_->send_packet_us)));
    // The handler owns a reference, so the manager outlives a pending wait.
    auto self = shared_as<session_stun_mng>();
    timer_batch_.async_wait(
        context().in_run([self](const boost::system::error_code& ec) { self->handle_batch_timer(ec); }));
}

// Moves the cursors first and then sends; the port changes when the address index wraps. With 2
// addresses and 3 ports, from address 0 and port 0, the pairs are (1,0), (0,1), (1,1), (0,2),
// (1,2), (0,0): all six, and then the round begins again. The caller has checked that both lists
// hold something and that fd0_ exists.
std::uint32_t session_stun_mng::batch_port_step()
{
    const std::uint64_t n = config_->batch_port_list.size();
    const std::uint64_t i = batch_port_ip_index_;
    const bool wrapped = i + 1 == n;
    const std::uint64_t ip = (wrapped || i == n) ? 0 : i + 1;
    batch_port_ip_index_ = ip;
    const std::uint64_t m = batch_ports_.size();
    std::uint64_t j = batch_port_index_;
    if (j >= m)
        j = 0;
    else if (wrapped)
        j = j + 1 == m ? 0 : j + 1;
    batch_port_index_ = j;
    // A copy, as the listed port gives way to the drawn one.
    batch_domain_port target = config_->batch_port_list[ip];
    target.port = batch_ports_[j];
    fd0_->send_batch_syn(target, candidate_type::batch_port_addr, static_cast<std::uint32_t>(j));
    if (on_batch_syn)
        on_batch_syn(fd0_.get(), target, candidate_type::batch_port_addr, static_cast<std::uint32_t>(j));
    return 1;
}

// Walks the sockets in a single pass, changing the socket when the address index wraps. With 2
// addresses, index 1 goes to 0 and on to the next socket, then index 0 goes to 1 on that same
// socket. Reaching the end of the map sets batch_fd_finished_, which ends this batch while the
// port batch may go on.
std::uint32_t session_stun_mng::batch_fd_step()
{
    const std::uint64_t n = config_->batch_fd_list.size();
    const std::uint64_t c = batch_fd_index_;
    bool pass_on = false;
    if (c >= n) {
        batch_fd_index_ = 0;
    } else if (c + 1 != n) {
        batch_fd_index_ = c + 1;
    } else {
        batch_fd_index_ = 0;
        pass_on = true;
    }
    const bool was_started = batch_fd_iter_started_;
    const auto before = batch_fd_iter_;
    if (!batch_fd_iter_started_) {
        batch_fd_iter_started_ = true;
        // The first step takes the first socket even if pass_on is set, as it is with a single
        // address; otherwise that socket would be skipped.
        batch_fd_iter_ = fdx_stuns_.begin();
    } else if (pass_on && batch_fd_iter_ != fdx_stuns_.end()) {
        ++batch_fd_iter_;
    }
    if (batch_fd_iter_ == fdx_stuns_.end()) {
        batch_fd_finished_ = true;
        return 0;
    }
    if (!batch_fd_iter_->second.session)
        return 0;
    const client_status status = batch_fd_iter_->second.session->status();
    if (status == client_status::uninitialized || status == client_status::connecting) {
        // The socket starts a moment after its creation: its turn waits for it, since a
        // SYN it cannot send yet would be its only one to this address.
        batch_fd_index_ = c;
        // The socket's move is undone along with the index: a first step takes back the start
        // flag, a pass-on restores the former socket. The next call then makes the same move
        // again.
        if (!was_started)
            batch_fd_iter_started_ = false;
        else if (pass_on)
            batch_fd_iter_ = before;
        return 0;
    }
    const batch_domain_port& target = config_->batch_fd_list[batch_fd_index_];
    batch_fd_iter_->second.session->send_batch_syn(target, candidate_type::batch_fd_addr, batch_fd_iter_->second.index);
    if (on_batch_syn)
        on_batch_syn(batch_fd_iter_->first, target, candidate_type::batch_fd_addr, batch_fd_iter_->second.index);
    return 1;
}

void session_stun_mng::handle_batch_timer(const boost::system::error_code& ec)
{
    if (!running_ || ec || batch_stopped_)
        return;
    // The quota holds for each batch, so a tick with both running may send twice per_tick. A step
    // that waits for its socket uses up quota but adds 0 to sent.
    const std::uint32_t per_tick = syns_per_tick(config_->send_packet_us);
    std::uint32_t sent = 0;
    if (had_batch_port_started_ && !batch_ports_.empty() && !config_->batch_port_list.empty() && fd0_)
        for (std::uint32_t k = 0; k < per_tick; ++k)
            sent += batch_port_step();
    if (had_batch_fd_started_ && !batch_fd_finished_ && !fdx_stuns_.empty() && !config_->batch_fd_list.empty())
        for (std::uint32_t k = 0; k < per_tick && !batch_fd_finished_; ++k)
            sent += batch_fd_step();
    if (on_batch_tick)
        on_batch_tick(sent);
    // Re-armed even after a tick that sent nothing: a batch that starts later finds
    // batch_timer_started_ set and relies on the ticks going on.
    start_batch_timer();
}

} // namespace vq_p2p_v1

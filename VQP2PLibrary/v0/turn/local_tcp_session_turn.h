// One accepted local connection of a port mapping carried over a relay: when the
// connection is up it makes and starts its own relay manager; what the application writes
// (after the opening-bytes check) waits in a queue until the first relay session is ready,
// then goes to the manager and on to that relay link; the relay session writes what the
// device sends straight back through this session's socket.
//
// Beyond the bare forwarding:
// - a connection whose relay is not ready within relay_ready_deadline (30 s), or whose
//   manager gave up, is closed; otherwise the application would wait forever;
// - the manager is asked to stop at most once per connection;
// - flow control: reading the application pauses while about kRelayFlowMark bytes wait
//   for the relay (queued here before it is ready, or in the relay session's queue), and
//   the relay session pauses while as much waits here for the application; no byte is
//   dropped. The marks count the memory the queues hold, and a small read joins the
//   buffer before it (core/common/queue_memory.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "v0/session/local_tcp_session.h"
#include "v0/turn/relay_call_queue.h"

namespace vq_p2p {

// Bytes one direction of a relayed connection holds before its reader pauses.
inline constexpr std::uint64_t kRelayFlowMark = 1u << 20;

class client_manager_iot;
class client_manager_turn;

class local_tcp_session_turn : public local_tcp_session {
public:
    local_tcp_session_turn(const std::string& id, std::shared_ptr<client_manager_iot> iot_manager,
                           const std::string& protocol);
    ~local_tcp_session_turn() override;

    // Any thread: reports the connection up, which starts the relay (nothing when it is
    // already up).
    void start_by_turn_sess();
    // `reason` is a caller_code (logged by name); then the socket client's stop. For
    // CALL_BY_TURN_ERROR (the relay ended) the stop waits until the application has the
    // bytes queued for it, for as long as it keeps taking them.
    void stop(unsigned int reason);
    using tcp_client::stop;

    // Io thread (tests read it there).
    std::shared_ptr<client_manager_turn> manager() const { return manager_; }

    // How long the relay may take to become ready before the connection is closed.
    std::chrono::milliseconds relay_ready_deadline{30000};
    // Set on the manager when it is made (tests shorten the servers' waits).
    std::chrono::milliseconds manager_second{1000};
    // Before the start: the queue of the mapping's router relay requests, shared by its
    // connections (none: no bound). A connection whose request the mapping's rate holds
    // back logs one line and asks when its turn comes, within relay_ready_deadline.
    std::shared_ptr<relay_call_queue> relay_calls;

protected:
    void sub_clear_all() override;
    int take_app_bytes(std::optional<buffer>&& data) override;
    // Nothing waits here for the relay.
    bool app_bytes_handed() const override { return send_queue_.empty(); }
    // Hands the queue to the manager; pauses reading while the relay's queue is full.
    int hand_over() override;
    // Reading paused on a full queue before the relay was ready goes on, unless the
    // relay's queue is full already (hand_over paused it again).
    void on_handed_over() override;
    int on_connection_up() override;
    void on_path_ready() override;
    void on_connection_ended() override;

private:
    void on_ready_deadline();
    // Makes and starts the relay manager (one router request) once the mapping's rate
    // allows it.
    void start_manager_when_allowed();
    void start_manager();
    // Any thread (the relay session's): the relay's queue fell under the mark.
    void on_relay_drained();

    std::string protocol_;
    std::shared_ptr<client_manager_turn> manager_;
    std::shared_ptr<client_manager_iot> iot_manager_;
    bool closed_notified_ = false;
    std::deque<buffer> send_queue_;
    // The memory send_queue_ holds.
    std::uint64_t send_queue_bytes_ = 0;
    // Reading waits for the relay session's queue to drain.
    bool relay_blocked_ = false;
    boost::asio::steady_timer ready_timer_;
    bool ready_timer_armed_ = false;
    // The relay request waits in relay_calls.
    bool relay_call_waits_ = false;
};

} // namespace vq_p2p

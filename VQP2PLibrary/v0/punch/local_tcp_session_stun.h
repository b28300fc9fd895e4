// One accepted local connection of a port mapping carried over the punched path: when the
// connection is up it asks the mapping's punching manager for a pseudo-TCP channel under
// its connection number; what the application writes (after the opening-bytes check)
// waits in a queue until the channel opens, then goes to the channel as it arrives; what
// the channel delivers is written back to the application.
//
// Beyond the bare forwarding:
// - the channel is asked to close at most once per connection;
// - flow control (v0/session/local_session_link.h): reading the application pauses while
//   more than kFlowHighMark of its bytes wait in this session's queue and the channel's
//   together, and goes on under kFlowLowMark; the channel holds the device back while as
//   much waits here for the application. No byte is dropped;
// - a control head longer than the opening-bytes check accepts ends the connection;
//   a request line is logged without its query.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "v0/session/local_session_link.h"
#include "v0/session/local_tcp_session.h"

namespace vq_p2p {

class client_manager_stun;

class local_tcp_session_stun : public local_tcp_session {
public:
    local_tcp_session_stun(const std::string& id, std::shared_ptr<client_manager_stun> manager);
    ~local_tcp_session_stun() override;

    // local_session_link (any thread).
    void stop_when_sent(std::string reason) override;
    void bytes_taken(std::uint64_t bytes) override;
    bool wait_app_drained(std::function<void()> wake) override;

    // The connection number: the channel's conversation number.
    std::uint32_t conn_id() const { return conn_id_; }
    // Bytes read from the application that the engine has not taken yet (any thread).
    std::uint64_t waiting_bytes() const { return waiting_bytes_.load(); }

protected:
    void sub_clear_all() override;
    int take_app_bytes(std::optional<buffer>&& data) override;
    // The engine has taken every byte the application sent.
    bool app_bytes_handed() const override { return waiting_bytes_.load() == 0; }
    // Hands the queue to the channel once it is open: 0, or the manager's refusal.
    int hand_over() override;
    int on_connection_up() override;
    void on_connection_ended() override;

private:
    // Io thread: pauses reading while too many bytes wait for the engine.
    void pause_if_full();

    std::shared_ptr<client_manager_stun> manager_;
    bool closed_notified_ = false;
    std::deque<buffer> send_queue_;
    const std::uint32_t conn_id_;
    // The application's bytes in send_queue_ and in the channel's queue.
    std::atomic<std::uint64_t> waiting_bytes_{0};
    // Reading is paused for waiting_bytes_; whoever clears it resumes reading.
    std::atomic<bool> paused_for_engine_{false};
};

} // namespace vq_p2p

// How a path (a punching session, a relay session, a LAN connection) reaches the local
// session that carries one application connection over it. The three local sessions
// implement these calls with their socket client's bodies; every call only posts to the
// local session's io thread, so it is safe from the path's thread.
//
// Flow control of a connection carried over pseudo-TCP channels: the local session stops
// reading the application while more than kFlowHighMark of its bytes wait for the engine
// (in its own queue and the channel's) and reads again under kFlowLowMark; the channel
// stops taking the device's bytes from the engine while more than kFlowHighMark wait to be
// written to the application, and takes them again under kFlowLowMark. No byte is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "v0/common/buffer.h"

namespace vq_p2p {

inline constexpr std::uint64_t kFlowHighMark = 1u << 20;
inline constexpr std::uint64_t kFlowLowMark = kFlowHighMark / 2;

class local_session_link {
public:
    // The path is open: the session reports itself ready and hands over what it queued.
    virtual void trigger_send_local_session_frame_data() = 0;
    // Bytes from the device, written to the application; 0, or -1 when the session is
    // not running.
    virtual int send_from_outside(buffer&& data) = 0;
    // Ends the session from the path's side (the path closed or failed).
    virtual void safe_call_stop(std::string reason) = 0;
    // The device closed: the session ends once the application has the device's bytes it
    // holds, for as long as the application keeps taking them (at once when it holds none,
    // or when it stops for another cause).
    virtual void stop_when_sent(std::string reason) { safe_call_stop(std::move(reason)); }

    // Flow control, any thread; a session that keeps none leaves the defaults.
    // The path handed `bytes` of the application's bytes from its queue to the engine.
    virtual void bytes_taken(std::uint64_t bytes) { (void)bytes; }
    // True when more than kFlowHighMark bytes wait to be written to the application, or
    // the bytes waiting across the mapping's connections are at its cap: the path then
    // stops reading the device, and `wake` runs once (on the session's thread) when fewer
    // than kFlowLowMark wait (and the mapping is under its cap) or the session stopped.
    virtual bool wait_app_drained(std::function<void()> wake)
    {
        (void)wake;
        return false;
    }

protected:
    ~local_session_link() = default;
};

} // namespace vq_p2p

// The sessions the C interface has handed out. A first-generation handle is the number
// the session wrapper gives its session (1, 2, ... as 32-bit values); a second-generation
// handle is an opaque number from a 64-bit counter that starts above that range and is
// never reused. Both kinds are entered with their generation in the global
// configuration's handle map; a second-generation handle also resolves here to a shared
// record that holds the session. A call copies the record and the session out under the
// mutexes and runs without them, so a handle that was destroyed, or is destroyed while the
// call runs, gives "not found" and never reaches freed memory.
#ifndef VQ_P2P_AGENT_SESSION_REGISTRY_H
#define VQ_P2P_AGENT_SESSION_REGISTRY_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vq_p2p_agent.h"

namespace vq_p2p_v1 {
class session_p2p;
}

namespace vq_p2p_agent {

// The record behind a second-generation handle: its mutex guards `sess_` only (set once at
// creation, copied out for a call, moved out at destroy).
class session_p2p_handle {
public:
    void set(std::shared_ptr<vq_p2p_v1::session_p2p> session);
    std::shared_ptr<vq_p2p_v1::session_p2p> session() const;
    std::shared_ptr<vq_p2p_v1::session_p2p> take();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<vq_p2p_v1::session_p2p> sess_;
};

// The first second-generation handle: one above the largest first-generation number.
inline constexpr std::uint64_t kFirstSecondGenerationHandle = std::uint64_t{1} << 32;

std::uint64_t handle_value(vq_p2p_session_handle handle);
vq_p2p_session_handle handle_of(std::uint64_t value);

// Enters the record under a new handle (not yet in the generation map) and returns it.
std::uint64_t register_v1_session(std::shared_ptr<session_p2p_handle> record);
// The record under the handle, or null.
std::shared_ptr<session_p2p_handle> find_v1_session(std::uint64_t handle);
// Removes the record under the handle and returns it, or null when it is not there.
std::shared_ptr<session_p2p_handle> take_v1_session(std::uint64_t handle);
// How many records are entered (tests).
std::size_t v1_session_count();
// The sessions of every record still entered (the library's end at process exit stops them).
std::vector<std::shared_ptr<vq_p2p_v1::session_p2p>> v1_sessions();

} // namespace vq_p2p_agent

#endif

// How a path (a punching session, a relay session, a LAN connection) reaches the local
// session that carries one application connection over it. The three local sessions
// implement these calls with their socket client's bodies; every call only posts to the
// local session's io thread, so it is safe from the path's thread.
#pragma once

#include <string>

#include "v0/common/buffer.h"

namespace vq_p2p {

class local_session_link {
public:
    // The path is open: the session reports itself ready and hands over what it queued.
    virtual void trigger_send_local_session_frame_data() = 0;
    // Bytes from the device, written to the application; 0, or -1 when the session is
    // not running.
    virtual int send_from_outside(buffer&& data) = 0;
    // Ends the session from the path's side (the path closed or failed).
    virtual void safe_call_stop(std::string reason) = 0;

protected:
    ~local_session_link() = default;
};

} // namespace vq_p2p

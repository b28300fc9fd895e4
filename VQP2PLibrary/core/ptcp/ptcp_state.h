#pragma once
// The states of a pseudo-TCP conversation as its owner sees them, shared by both
// generations' channels. 2, 4, 5 and 9 are also the events the owner receives.

#include <cstdint>

namespace vq_ptcp {

enum class ptcp_state : uint8_t {
    INIT = 0,
    CONNECTING = 1,
    OPENED = 2,
    WRITING = 3,
    WRITEABLE = 4,
    READABLE = 5,
    READWRITING = 6,
    READWRITE = 7,
    CLOSING = 8,
    CLOSED = 9,
};

// Short name of a state for log lines; "?" for a value outside the list.
const char* state_text(ptcp_state s);

// States are ordered: everything from CLOSING on is the conversation's end.
inline bool state_below(ptcp_state a, ptcp_state b) { return uint8_t(a) < uint8_t(b); }

// Received bytes wait to be read.
inline bool state_readable(ptcp_state s) {
    return s == ptcp_state::READABLE || s == ptcp_state::READWRITING || s == ptcp_state::READWRITE;
}

// The owner may hand a new send: open and no send pending.
inline bool state_accepts_send(ptcp_state s) {
    return s == ptcp_state::OPENED || s == ptcp_state::WRITEABLE || s == ptcp_state::READWRITE;
}

// The state after a read found nothing left: the readable part goes, the rest stays.
ptcp_state state_after_drained_read(ptcp_state s);

} // namespace vq_ptcp

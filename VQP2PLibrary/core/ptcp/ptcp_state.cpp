/*
 * Maps a state to its log name and to the state that follows a drained read.
 */
#include "core/ptcp/ptcp_state.h"

#include <cstddef>

namespace vq_ptcp {

namespace {

// Indexed by the enum's numeric value, so the order must match it: 3 is "wting", 9 is "cls".
const char* const kPtcpStateTexts[] = {"init", "cnn",     "open", "wting", "wtab",
                                       "rdab", "rdwting", "rdwt", "clsing", "cls"};

} // namespace

const char* state_text(ptcp_state s) {
    const auto i = std::size_t(s);
    return i < sizeof kPtcpStateTexts / sizeof kPtcpStateTexts[0] ? kPtcpStateTexts[i] : "?";
}

ptcp_state state_after_drained_read(ptcp_state s) {
    switch (s) {
    case ptcp_state::READWRITE: return ptcp_state::WRITEABLE;
    case ptcp_state::READWRITING: return ptcp_state::WRITING;
    case ptcp_state::READABLE: return ptcp_state::OPENED;
    // States with no readable part, CLOSING and CLOSED among them, stay unchanged.
    default: return s;
    }
}

} // namespace vq_ptcp

/*
 * Turns a channel state into a short constant text by using its numeric value as a table index,
 * with "?" for values past the table.
 */
#include "ptcp_core/ptcp_state.h"

#include <cstddef>

namespace vq_ptcp {

namespace {

// The order must follow the numeric values of ptcp_state.
const char* const kPtcpStateTexts[] = {"init", "cnn",     "open", "wting", "wtab",
                                       "rdab", "rdwting", "rdwt", "clsing", "cls"};

} // namespace

const char* state_text(ptcp_state s) {
    const auto i = std::size_t(s);
    return i < sizeof kPtcpStateTexts / sizeof kPtcpStateTexts[0] ? kPtcpStateTexts[i] : "?";
}

} // namespace vq_ptcp

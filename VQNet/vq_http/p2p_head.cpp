/*
 * Joins target and note into one bounded text and has it framed as a control message.
 */
#include "vq_http/p2p_head.h"

#include "vq_common/vq_login_msg.h"

namespace vq {

namespace {
constexpr std::size_t kHeadTextMax = 255;
} // namespace

std::string build_p2p_head(const std::string& target, const std::string& note)
{
    if (target.empty())
        return std::string();
    std::string text = target + ", dgb_msg:" + (note.empty() ? std::string("empty") : note);
    // The cut takes the end, so the note is shortened first.
    if (text.size() > kHeadTextMax)
        text.resize(kHeadTextMax);
    return vqnet::build_p2p_control_msg(text);
}

} // namespace vq

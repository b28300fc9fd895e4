// The level of the first generation's log and the console switch of both logs.
#include "agent/log_control.h"

#include <atomic>
#include <optional>
#include <string>

#include "v0/common/net_log.h"
#include "v1/common/json_util.h"
#include "v1/common/log.h"
#include "vq_p2p_agent.h"

namespace vq_p2p_agent {
namespace {

// The caller's last choice: none yet (the consoles keep the loggers' own levels), off, on.
enum console_choice : int { kConsoleUnchosen = -1, kConsoleOff = 0, kConsoleOn = 1 };
std::atomic<int> g_console_choice{kConsoleUnchosen};

} // namespace

void apply_console_choice()
{
    const int choice = g_console_choice.load();
    if (choice == kConsoleUnchosen)
        return;
    vq_p2p::net_log::instance().enable_console(choice == kConsoleOn);
    vq_p2p_v1::log::instance().enable_console(choice == kConsoleOn);
}

} // namespace vq_p2p_agent

extern "C" {

VQ_P2P_API int vq_p2p_agent_set_log_level(const char* json)
{
    if (!json)
        return vq_p2p_success;
    Json::Value root;
    if (!vq_p2p_v1::parse_json(json, root))
        return vq_p2p_parse_json_err;
    // Only the five level names change the level; a missing or other "level" changes nothing.
    const std::optional<std::string> level = vq_p2p_v1::json_string(root, "level");
    if (level)
        vq_p2p::net_log::instance().set_level(*level);
    return vq_p2p_success;
}

VQ_P2P_API void vq_p2p_enable_console_log(bool enable)
{
    // Kept for the logs a later set-up makes, and applied to the running ones now.
    vq_p2p_agent::g_console_choice.store(enable ? vq_p2p_agent::kConsoleOn : vq_p2p_agent::kConsoleOff);
    vq_p2p_agent::apply_console_choice();
}

} // extern "C"

/*
 * Turns candidate kinds and status values into the names that logs and reports print, by indexing
 * fixed tables whose order follows the enums' numbering.
 */
#include "v1/session/path_report.h"

namespace vq_p2p_v1 {

const char* candidate_type_name(std::uint32_t type)
{
    static const char* const kNames[] = {"turn_server",     "stun_server",     "turn_candidate", "local_candidate",
                                         "stun_candidate",  "fd0_null_addr",   "fd0_synack_addr", "fdx_null_addr",
                                         "fdx_synack_addr", "batch_port_addr", "batch_fd_addr"};
    // Values start at 1, so 3 reads kNames[2], "turn_candidate"; 0 and 12 both fall through to
    // "unknown".
    if (type >= 1 && type <= sizeof(kNames) / sizeof(kNames[0]))
        return kNames[type - 1];
    return "unknown";
}

const char* notify_status_name(std::uint32_t value)
{
    static const char* const kNames[] = {"success", "fail", "all_end", "change_ack", "end_ack"};
    if (value >= 1 && value <= sizeof(kNames) / sizeof(kNames[0]))
        return kNames[value - 1];
    return "unknown";
}

} // namespace vq_p2p_v1

/*
 * Looks up the text of a stop or report code in a static table.
 */
#include "v0/session/caller_code.h"

#include <iterator>

namespace vq_p2p {

const char* caller_code_name(unsigned int code)
{
    // The index is the code, so the order must follow the enum; kStopForNewServerList, 12, is past
    // the end.
    static const char* const names[] = {
        "CALL_BY_STOP",          "CALL_BY_SERVER",      "CALL_BY_IOT",
        "CALL_BY_TURN",          "CALL_BY_STUN",        "CALL_BY_LAN",
        "CALL_BY_TIMEOUT",       "CALL_BY_LOCAL_ERROR", "CALL_BY_TURN_ERROR",
        "CALL_BY_TURN_SERVER_LIST_EMPTY", "CALL_BY_GET_TURN_ADDR_FAIL", "CALL_BY_MULTICAST_FAIL",
    };
    return code < std::size(names) ? names[code] : "CALL_BY_UNKNOWN";
}

} // namespace vq_p2p

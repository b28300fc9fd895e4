// Who stops or reports, in the first generation: the argument of every manager's and
// local session's stop, and the reporter of the top-level session's notifications. Log
// lines print the name.
#pragma once

namespace vq_p2p {

enum caller_code : unsigned int {
    CALL_BY_STOP = 0,
    CALL_BY_SERVER = 1,
    CALL_BY_IOT = 2,
    CALL_BY_TURN = 3,
    CALL_BY_STUN = 4,
    CALL_BY_LAN = 5,
    CALL_BY_TIMEOUT = 6,
    CALL_BY_LOCAL_ERROR = 7,
    CALL_BY_TURN_ERROR = 8,
    CALL_BY_TURN_SERVER_LIST_EMPTY = 9,
    CALL_BY_GET_TURN_ADDR_FAIL = 10,
    CALL_BY_MULTICAST_FAIL = 11,
};

// The reason a region stops its IoT sessions when their server list is replaced or
// declared stale. It has no name of its own and logs as "CALL_BY_UNKNOWN".
inline constexpr unsigned int kStopForNewServerList = 12;

// "CALL_BY_STOP" ... "CALL_BY_MULTICAST_FAIL"; "CALL_BY_UNKNOWN" above 11.
const char* caller_code_name(unsigned int code);

} // namespace vq_p2p

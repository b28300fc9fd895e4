/*
 * Maps each status to the fixed text used in logs; the switch has no default case, so a number
 * cast to the enum that matches no enumerator reaches "unknown".
 */
#include "v1/net/client_status.h"

namespace vq_p2p_v1 {

const char* client_status_name(client_status status)
{
    switch (status) {
    case client_status::uninitialized:
        return "uninitialized";
    case client_status::connecting:
        return "connecting";
    case client_status::success:
        return "success";
    case client_status::send_ready:
        return "send_ready";
    case client_status::close:
        return "close";
    case client_status::http_403:
        return "http_403";
    }
    return "unknown";
}

} // namespace vq_p2p_v1

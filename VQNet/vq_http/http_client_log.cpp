/*
 * Matches the whole target text exactly, so one with a query is not quiet.
 */
#include "vq_http/http_client_log.h"

namespace vq {

bool quiet_target(const std::string& target)
{
    return target == "/API/Event/Check" || target == "/API/AI/processAlarm/Get";
}

} // namespace vq

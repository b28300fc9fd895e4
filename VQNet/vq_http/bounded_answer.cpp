#include "vq_http/bounded_answer.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "vq_common/vq_net_log.h"

namespace vq {

std::optional<passed_bound> answer_bound_passed(const boost::system::error_code& ec, const answer_bounds& bounds)
{
    namespace http = boost::beast::http;
    if (ec == http::error::header_limit)
        return passed_bound{"header", bounds.header};
    if (ec == http::error::body_limit)
        return passed_bound{"body", bounds.body};
    if (ec == http::error::buffer_overflow)
        return passed_bound{"chunk line or trailer", bounds.held};
    return std::nullopt;
}

bool log_answer_over_bound(unsigned module, const char* who, const boost::system::error_code& ec,
                           const answer_bounds& bounds)
{
    const std::optional<passed_bound> passed = answer_bound_passed(ec, bounds);
    if (!passed)
        return false;
    vqnet_log_module(VQNET_LOG_ERR, module, "%s answer refused: %s over %llu bytes\n", who, passed->what,
                     static_cast<unsigned long long>(passed->limit));
    return true;
}

} // namespace vq

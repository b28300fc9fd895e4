/*
 * Sorts the errors of a bounded HTTP read into passed bounds, malformed framing and everything
 * else, and logs the first two as refusals. The size limits and framing faults arrive as Beast
 * errors, while the whole-answer limit has a category of its own. log_answer_refused ties the two
 * tests together and tells its caller whether it logged anything.
 */
#include "vq_http/bounded_answer.h"

#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "vq_common/vq_net_log.h"

namespace vq {

namespace {

class answer_error_category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "vq.answer"; }
    std::string message(int value) const override
    {
        return value == static_cast<int>(answer_error::whole_limit) ? "whole answer over its bound"
                                                                    : "answer error";
    }
};

} // namespace

const boost::system::error_category& answer_category()
{
    // There must be a single object: Boost tells categories without an id apart by address.
    static const answer_error_category category;
    return category;
}

std::optional<passed_bound> answer_bound_passed(const boost::system::error_code& ec, const answer_bounds& bounds)
{
    namespace http = boost::beast::http;
    if (ec == http::error::header_limit)
        return passed_bound{"header", bounds.header};
    if (ec == http::error::body_limit)
        return passed_bound{"body", bounds.body};
    if (ec == http::error::buffer_overflow)
        return passed_bound{"chunk line or trailer", bounds.held};
    // With a body bound of 1 MiB and the default header and buffer bounds, the limit reported is
    // 8192 + 1048576 + 65536 + 131072 = 1253376 bytes.
    if (ec == answer_error::whole_limit)
        return passed_bound{"whole answer", whole_answer_limit(bounds)};
    return std::nullopt;
}

bool answer_malformed(const boost::system::error_code& ec)
{
    namespace http = boost::beast::http;
    // Error numbers repeat between categories, so a system error could share a value with a Beast
    // one; the category is compared before the cast.
    if (ec.category() != make_error_code(http::error::bad_chunk).category())
        return false;
    switch (static_cast<http::error>(ec.value())) {
    case http::error::bad_line_ending:
    case http::error::bad_method:
    case http::error::bad_target:
    case http::error::bad_version:
    case http::error::bad_status:
    case http::error::bad_reason:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_transfer_encoding:
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
    case http::error::bad_obs_fold:
    case http::error::multiple_content_length:
        return true;
    // Size limits and early ends of the stream land here, as they are not framing faults.
    default:
        return false;
    }
}

void log_answer_refusal(unsigned module, const char* who, const char* why)
{
    vqnet_log_module(VQNET_LOG_ERR, module, "%s answer refused: %s\n", who, why);
}

bool log_answer_refused(unsigned module, const char* who, const boost::system::error_code& ec,
                        const answer_bounds& bounds)
{
    if (const std::optional<passed_bound> passed = answer_bound_passed(ec, bounds)) {
        // Reads, for example, "header over 8192 bytes".
        const std::string why =
            std::string(passed->what) + " over " + std::to_string(passed->limit) + " bytes";
        log_answer_refusal(module, who, why.c_str());
        return true;
    }
    if (!answer_malformed(ec))
        return false;
    // Beast's own names of the faults ("bad Content-Length", "bad chunk"): fixed texts, none
    // of the peer's bytes.
    log_answer_refusal(module, who, ec.message().c_str());
    return true;
}

} // namespace vq

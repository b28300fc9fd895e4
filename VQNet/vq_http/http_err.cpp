/*
 * Gives the client's result codes a Boost error category, so that they travel as ordinary
 * error_code values with a text of their own.
 */
#include "vq_http/http_err.h"

#include <string>

namespace vq {

namespace {

class http_err_category_impl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http_err_category"; }

    std::string message(int value) const override
    {
        static const char* const kTexts[] = {
            "operation_success", "operation_fail",  "unknown_err",    "scheme_err",     "resolve_err",    "connect_err",
            "connect_timeout",   "handshake_err",   "write_err",      "write_timeout",  "read_err",       "read_timeout",
            "shutdown_err",      "generate_auth_err", "new_err",      "app_stopped",
        };
        // Codes count downwards from 0, so the negated value is the table index: -5 reads
        // kTexts[5], "connect_err". A new code needs a new text and a wider range here.
        if (value > 0 || value < -15)
            return "unknown_err";
        return kTexts[-value];
    }
};

} // namespace

const boost::system::error_category& http_err_category()
{
    static const http_err_category_impl category;
    return category;
}

boost::system::error_code make_error(http_err e)
{
    return boost::system::error_code(static_cast<int>(e), http_err_category());
}

} // namespace vq

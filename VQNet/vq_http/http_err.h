// The result codes of the HTTP client and their one process-wide category.
#pragma once

#include <boost/system/error_code.hpp>

namespace vq {

enum class http_err : int {
    operation_success = 0,
    operation_fail = -1,
    unknown_err = -2,
    scheme_err = -3,
    resolve_err = -4,
    connect_err = -5,
    connect_timeout = -6,
    handshake_err = -7,
    write_err = -8,
    write_timeout = -9,
    read_err = -10,
    read_timeout = -11,
    shutdown_err = -12,
    generate_auth_err = -13,
    new_err = -14,
    app_stopped = -15,
};

// Named "http_err_category"; the message of a value from -15 to 0 is its enumerator's
// name, of any other value "unknown_err".
const boost::system::error_category& http_err_category();

boost::system::error_code make_error(http_err e);

} // namespace vq

// The result of one generic HTTP request as the JSON text its caller receives.
#pragma once

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

namespace vqnet {

// {"status", "http_code", "http_body"} and, after a 200 that carries both non-empty
// "X-csrftoken" and "Set-Cookie" fields, "token" and "cookie"; written by the JSON
// library's default writer (keys in ascending order, one per line, tab indentation).
// "status": the failure's text (with "http_code" 0), "success" (200 with a body),
// "unknown error" (200 without one) or "fail" (any other status, body left out).
std::string http_result_json(const boost::system::error_code& result,
                             const boost::beast::http::response<boost::beast::http::string_body>& res);

} // namespace vqnet

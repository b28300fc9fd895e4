/*
 * Turns the outcome of a request into JSON text. Three cases set the fields in local variables: a
 * failed request, a 200 and any other status; the object is then filled in one place.
 */
#include "vq_http/http_result_json.h"

#include <json/json.h>

#include "vq_http/http_digest_hash.h"

namespace vqnet {

std::string http_result_json(const boost::system::error_code& result,
                             const boost::beast::http::response<boost::beast::http::string_body>& res)
{
    namespace http = boost::beast::http;
    Json::Value root(Json::objectValue);
    std::string status = "unknown error";
    int code = static_cast<int>(res.result_int());
    std::string body;
    std::string cookie;
    std::string token;
    if (result) {
        status = result.message();
        // After a failure the response's own status says nothing, so it is replaced.
        code = 0;
    } else if (res.result_int() == 200) {
        // Finds the first such field only; further cookies of the answer are not passed on.
        const auto set_cookie = res.find(http::field::set_cookie);
        if (set_cookie != res.end())
            cookie = std::string(set_cookie->value());
        const auto csrf = res.find("X-csrftoken");
        if (csrf != res.end())
            token = std::string(csrf->value());
        if (!res.body().empty()) {
            status = "success";
            body = res.body();
        }
    } else {
        status = "fail";
    }
    root["status"] = status;
    root["http_code"] = code;
    root["http_body"] = body;
    if (!cookie.empty() && !token.empty()) {
        root["token"] = token;
        root["cookie"] = cookie;
    }
    // Wiping also empties the strings, so it has to follow their copying into `root`.
    parse_details::cleanse(cookie);
    parse_details::cleanse(token);
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

} // namespace vqnet

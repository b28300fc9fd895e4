// The agent's 307 answer to the HTTP API login, as raw bytes: read by Beast's response
// parser under the login's body limit, then its Location header by the login's redirect
// reader, and the same header as the simple request client hands it on ("location: " URL
// "\r\n\r\n" body) by the mediaport redirect reader. Nothing crashes; an accepted redirect
// names "http" or "https" and a port in 1..65535, and its URL (which goes into the log)
// holds no control character.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "vq_conn/http_login_reply.h"
#include "vq_resolve/probe_answers.h"

namespace {

namespace http = boost::beast::http;

bool redirect_fuzz_printable(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

void redirect_fuzz_check(bool accepted, const std::string& protocol, unsigned port)
{
    if (!accepted)
        return;
    if ((protocol != "http" && protocol != "https") || port == 0 || port > 65535)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    http::response_parser<http::string_body> parser;
    parser.body_limit(vqnet::kLoginAnswerMaxBytes);
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (used < size && !parser.is_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        if (ec || n == 0)
            break;
        used += n;
    }
    if (!ec && !parser.is_done() && parser.is_header_done())
        parser.put_eof(ec);
    if (ec || !parser.is_header_done())
        return 0;
    const auto& res = parser.get();
    const auto location = res.find(http::field::location);
    std::string text;
    if (location != res.end())
        text = std::string(location->value());

    std::string protocol = "unchanged";
    unsigned port = 7;
    const bool accepted = vqnet::read_login_redirect(
        location != res.end() ? std::optional<std::string_view>(text) : std::nullopt, protocol, port);
    if (location == res.end()) {
        if (!accepted || !protocol.empty() || port != 0)
            __builtin_trap();
        return 0;
    }
    redirect_fuzz_check(accepted, protocol, port);
    if (accepted && !redirect_fuzz_printable(text))
        __builtin_trap();

    if (!text.empty() && parser.is_done()) {
        const std::string handed_on = "location: " + text + "\r\n\r\n" + res.body();
        if (const auto r = vqnet::read_mediaport_redirect(handed_on))
            redirect_fuzz_check(true, r->protocol, r->port);
    }
    return 0;
}

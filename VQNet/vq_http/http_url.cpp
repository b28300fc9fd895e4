/*
 * Parses an absolute URL with Boost.URL and derives the connection data and the request's parts
 * from it. Text that cannot lead to a valid request gives an empty optional, never a partly filled
 * result.
 */
#include "vq_http/http_url.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "vq_common/port_text.h"

namespace vq {

namespace {
constexpr unsigned kHttpPort = 80;
constexpr unsigned kTlsPort = 443;

std::string lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}
} // namespace

std::optional<http_url> split_http_url(const std::string& text)
{
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed)
        return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    http_url out;
    out.use_ssl = lower(std::string(url.scheme())) != "http";
    const unsigned default_port = out.use_ssl ? kTlsPort : kHttpPort;
    // Other kinds of host leave `host` empty and are turned away just below.
    if (url.host_type() == boost::urls::host_type::ipv6)
        out.host = url.host_ipv6_address().to_string();
    else if (url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::name)
        out.host = url.host();
    if (out.host.empty())
        return std::nullopt;
    out.port = default_port;
    if (url.has_port()) {
        const std::optional<unsigned> port = vqnet::read_port(url.port());
        if (!port)
            return std::nullopt;
        out.port = *port;
    }
    // The path stays percent-encoded, as the request line needs it.
    out.target = std::string(url.encoded_path());
    // After an authority the path is empty or starts with "/"; the parser also takes
    // "host:2xy" as port 2 and path "xy", which would make no request line.
    if (!out.target.empty() && out.target[0] != '/')
        return std::nullopt;
    if (out.target.empty())
        out.target = "/";
    if (url.has_query() && !url.encoded_query().empty())
        out.target += "?" + std::string(url.encoded_query());
    out.host_header = std::string(url.encoded_host_and_port());
    if (url.has_port() && out.port == default_port)
        out.host_header = std::string(url.encoded_host());
    return out;
}

} // namespace vq

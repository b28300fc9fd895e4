// The URL of the exported HTTP request split into what the HTTP client needs: TLS or
// not, the host to resolve, the port, the request target and the Host header as curl
// sends it for the same URL.
#pragma once

#include <optional>
#include <string>

namespace vq {

struct http_url {
    bool use_ssl = false;     // every scheme but "http"
    std::string host;         // a name or address (an IPv6 address without brackets)
    unsigned port = 0;        // the URL's, else 80 for "http" and 443 otherwise
    std::string target;       // the path ("/" when empty), "?" and the query when not empty
    std::string host_header;  // the host as written, with ":port" when the URL names one
                              // other than the scheme's default
};

// None for text that is not an absolute URL with a host and a port within 1..65535.
std::optional<http_url> split_http_url(const std::string& url);

} // namespace vq

// The server list of a domain: its JSON form (a fetch reply, or a cache file's content)
// and the name of its cache file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/common/limited_json.h"

namespace vq_p2p_v1 {

// A router lookup names a handful of addresses and a port.
inline constexpr vq_p2p::json_limits kRouterLookupLimits{64 * 1024, 4096, 8};

// The cache file name of a domain: URL-safe Base64 of the domain + ".txt".
std::string domain_cache_file_name(std::string_view domain);

// Parses a server list reply: the endpoints in order, empty when the text is not JSON,
// lacks "ip_list" or a "port" of 1 to 65535, or holds no IP address.
std::vector<boost::asio::ip::tcp::endpoint> parse_server_list(std::string_view data, bool* parsed = nullptr);

} // namespace vq_p2p_v1

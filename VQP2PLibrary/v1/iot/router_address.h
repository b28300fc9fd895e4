// The two forms of a router address in the router table: a domain under which the routers
// of the areas are looked up ("p2p<c>.<domain>/out"), or one router's own address written
// "IPv4:port" or "[IPv6]:port", which is used as it is and never looked up.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace vq_p2p_v1 {

// The endpoint of an address written "IPv4:port" or "[IPv6]:port" (port 1 to 65535, digits
// only); nothing for any other text (a domain).
std::optional<boost::asio::ip::tcp::endpoint> router_endpoint(const std::string& address);

} // namespace vq_p2p_v1

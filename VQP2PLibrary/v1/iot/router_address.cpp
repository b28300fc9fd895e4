/*
 * Splits an address at its last colon, checks the port by hand and lets Boost.Asio parse the host,
 * without any lookup.
 */
#include "v1/iot/router_address.h"

#include <boost/asio/ip/address.hpp>

namespace vq_p2p_v1 {

std::optional<boost::asio::ip::tcp::endpoint> router_endpoint(const std::string& address)
{
    const auto colon = address.rfind(':');
    // The last colon is the one before the port, as IPv6 hosts contain colons too: "[::1]:443"
    // splits into "[::1]" and "443". At most five digits keep the sum below 100000, so it cannot
    // overflow.
    if (colon == std::string::npos || colon + 1 >= address.size() || address.size() - colon - 1 > 5)
        return std::nullopt;
    unsigned port = 0;
    for (std::size_t i = colon + 1; i < address.size(); ++i) {
        if (address[i] < '0' || address[i] > '9')
            return std::nullopt;
        port = port * 10 + static_cast<unsigned>(address[i] - '0');
    }
    if (port == 0 || port > 65535)
        return std::nullopt;
    std::string host = address.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const boost::asio::ip::address ip = boost::asio::ip::make_address(host, ec);
    // An IPv6 address goes in brackets, an IPv4 one never.
    if (ec || ip.is_v6() != bracketed)
        return std::nullopt;
    return boost::asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
}

} // namespace vq_p2p_v1

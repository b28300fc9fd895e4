/*
 * Converts a server list's JSON text into endpoints and a domain into its cache file name.
 */
#include "v1/net/server_list.h"

#include <json/json.h>

#include "core/common/limited_json.h"
#include "v1/common/base64_url.h"

namespace vq_p2p_v1 {

namespace {
constexpr const char* kServerListKey = "ip_list";
constexpr const char* kPortKey = "port";
} // namespace

std::string domain_cache_file_name(std::string_view domain)
{
    // The URL-safe alphabet has no slash, so "lists.example/v1/list" becomes one file name and not
    // a path through folders.
    return base64_url_encode(domain) + ".txt";
}

std::vector<boost::asio::ip::tcp::endpoint> parse_server_list(std::string_view data, bool* parsed)
{
    std::vector<boost::asio::ip::tcp::endpoint> list;
    if (parsed)
        *parsed = false;
    Json::Value root;
    if (!vq_p2p::parse_limited_json(data, kRouterLookupLimits, root))
        return list;
    // Tells readable JSON from unreadable text even when the list stays empty: {"port": 443} gives
    // true and no endpoints.
    if (parsed)
        *parsed = true;
    // Looking up a key by name needs an object; an array at the top level ends here.
    if (!root.isObject())
        return list;
    const Json::Value& ips = root[kServerListKey];
    const Json::Value& port = root[kPortKey];
    // The port is taken whole: 70000 is no port, not 4464.
    if (!ips.isArray() || !port.isUInt() || port.asUInt() == 0 || port.asUInt() > 65535)
        return list;
    for (const Json::Value& entry : ips) {
        if (!entry.isString() || entry.asString().empty())
            continue;
        boost::system::error_code ec;
        const boost::asio::ip::address address = boost::asio::ip::make_address(entry.asString(), ec);
        // A bad entry is dropped alone; the others keep their order.
        if (ec)
            continue;
        list.emplace_back(address, static_cast<unsigned short>(port.asUInt()));
    }
    return list;
}

} // namespace vq_p2p_v1

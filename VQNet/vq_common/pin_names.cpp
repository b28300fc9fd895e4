/*
 * Reduces the spellings of a host to one text, so that pins can be compared as plain strings.
 * canonical_host tries IPv4, then IPv6, then treats the text as a name; pin_name appends the port,
 * and canonical_pin_name splits a stored name and sends its host through the same path.
 */
#include "vq_common/pin_names.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "vq_common/cert_pins.h"

namespace vqnet {

namespace {

constexpr unsigned kPortMax = 65535;

// The IPv4 address of `host` as inet_aton reads it, or of an IPv4-mapped IPv6 literal.
bool read_ipv4(const std::string& host, in_addr& v4)
{
    return ::inet_aton(host.c_str(), &v4) != 0;
}

std::string unbracketed(const std::string& host)
{
    // inet_pton accepts no brackets, so "[::1]" is tried as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

bool read_ipv6(const std::string& host, in6_addr& v6)
{
    return ::inet_pton(AF_INET6, unbracketed(host).c_str(), &v6) == 1;
}

std::string ipv4_text(const in_addr& v4)
{
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? text : std::string();
}

} // namespace

bool is_ip_literal(const std::string& host)
{
    in_addr v4{};
    in6_addr v6{};
    return !host.empty() && (read_ipv4(host, v4) || read_ipv6(host, v6));
}

std::string canonical_host(const std::string& host)
{
    in_addr v4{};
    if (!host.empty() && read_ipv4(host, v4))
        return ipv4_text(v4);
    in6_addr v6{};
    if (!host.empty() && read_ipv6(host, v6)) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            // The last four of the sixteen bytes hold the IPv4 address, already in network order.
            std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
            return ipv4_text(v4);
        }
        char text[INET6_ADDRSTRLEN] = {};
        return ::inet_ntop(AF_INET6, &v6, text, sizeof text) ? text : host;
    }
    std::string name = host;
    // The size check keeps a lone "." from becoming an empty name.
    while (name.size() > 1 && name.back() == '.')
        name.pop_back();
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

std::string pin_name(const std::string& host, unsigned port)
{
    // IPv6 gets no brackets here: "[::1]" with port 80 becomes "::1:80".
    return canonical_host(host) + ':' + std::to_string(port);
}

std::string canonical_pin_name(const std::string& name)
{
    const std::string record = std::string(kPinSrpLoginMark) + ' ';
    // The prefix is set aside and put back, so the record's host and port get the same treatment
    // as a plain pin's.
    if (name.compare(0, record.size(), record) == 0)
        return record + canonical_pin_name(name.substr(record.size()));
    // The last colon is the one before the port, since an IPv6 host has colons of its own.
    const std::string::size_type colon = name.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == name.size())
        return name;
    unsigned long port = 0;
    for (std::size_t i = colon + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return name;
        port = port * 10 + static_cast<unsigned long>(name[i] - '0');
        // Checking after each digit keeps a long run of digits from overflowing. Leading zeros
        // vanish: "host:0080" becomes "host:80".
        if (port > kPortMax)
            return name;
    }
    const std::string host = name.substr(0, colon);
    // Blanks or control characters make no host name: such a name is kept as it is.
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7f)
            return name;
    return pin_name(host, static_cast<unsigned>(port));
}

} // namespace vqnet

// The one form in which recorders' names are kept in the pin file and looked up there, so
// that every spelling of one recorder ("LOCALHOST", "127.1", "::ffff:127.0.0.1", a
// trailing dot) meets the same pin and the same SRP-6 record.
#pragma once

#include <string>

namespace vqnet {

// An IP literal as the resolver reads it (IPv4 in any form inet_aton takes: "127.1",
// "0x7f.0.0.1", "127.000.000.001"; IPv6, brackets allowed) written back in its standard
// text, an IPv4-mapped IPv6 address as IPv4; any other host name in lower case without
// its trailing dots.
std::string canonical_host(const std::string& host);

// True when `host` is an IP literal in the sense above.
bool is_ip_literal(const std::string& host);

// "host:port" in the form above.
std::string pin_name(const std::string& host, unsigned port);

// A name as found in the pin file or given by a caller: "host:port" (after an optional
// "srp6 " record prefix) is put in the form above; anything else (a device id) is kept as
// it is.
std::string canonical_pin_name(const std::string& name);

} // namespace vqnet

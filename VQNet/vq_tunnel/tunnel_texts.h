// The JSON texts the tunnel adapter hands to the peer-to-peer agent, built with the JSON
// library (device ids holding quotes or backslashes stay one well-formed text), and the
// protocol names of its log lines.
#pragma once

#include <cstdint>
#include <string>

namespace vqnet {

// The agent's configuration: "log_name" always (the log folder with '/' separators and
// "VQP2PLibrary.txt" appended, or empty when no folder is set); the two router lists and
// the cache directory only when not empty.
std::string TunnelAgentConfigText(const std::string& log_dir, const std::string& iot_router,
                                  const std::string& iot_router_v1, const std::string& cache_directory);

// {"id": id}: the session's creation and connect text.
std::string TunnelSessionText(const std::string& id);

// The protocol a mapping asks for: "https", "http", "media" or "65000" when exactly one of
// those bits is set, else "auto".
const char* TunnelMappingProtocol(std::uint32_t protocols);

// {"protocol", "local_port"} and, for protocol "65000", "remote_port".
std::string TunnelMappingText(const char* protocol, unsigned local_port, unsigned remote_port);

// {"id", "timeout"}: the online check's text.
std::string TunnelOnlineText(const std::string& id, int timeout);

// The names of the set bits ("http, media"), in the order auto, http, https, telnet, media,
// http_only, https_only, ssh, 65000; empty for none.
std::string TunnelProtocolNames(std::uint32_t protocols);

} // namespace vqnet

// What a connection request turns into before the login starts: the texts its numbers
// select (the "p2p type" of a login type, the OEM text, the protocol text), the log tag,
// the identity hash, and the login JSON text that the connection layer reads.
#pragma once

#include <optional>
#include <string>

#include "VQNetDevice.h"

namespace vqnet {

// Longest log tag: its field holds 63 characters and the terminator.
constexpr std::size_t kLogTagMax = 63;

const char* p2p_type_text(int login_type);
// Login types 1, 10 and 11 need an id-server address.
bool needs_id_server(int login_type);
// Login types that send port 0 (1, 10, 11; 24 unless the protocol text is "65000").
bool sends_port_zero(int login_type, const std::string& protocol);
const char* oem_text(unsigned oem_type);
const char* protocol_text(unsigned protocol_choice, bool http_api);
// "[address:port]", cut to kLogTagMax characters.
std::string login_log_tag(const char* address, int port);
// SHA-256 of registration id, address, decimal port and user name joined, as 64 lower-case
// hex characters; empty when either the id or the address is empty, or the digest fails.
std::string identity_hash(const std::string& register_uid, const std::string& address, int port,
                          const std::string& user);

// The login JSON text of a request (the JSON library's default writer, keys sorted);
// nothing when the login type needs an id-server address and the request has none.
// The password never goes into it.
std::optional<std::string> build_login_json(const VQNetConnectionParamV1& request);

} // namespace vqnet

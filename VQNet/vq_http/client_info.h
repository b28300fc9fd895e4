// One request of the HTTP client, and the server a client is bound to.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vq {

struct client_info {
    std::string target;      // the path, with "?" and the query when there is one
    std::string body;        // request body (POST client only)
    bool use_ssl = false;    // TLS over TCP
    int connect_timeout = 0; // seconds for connecting and the TLS handshake; 0 means 5
    int request_timeout = 0; // seconds for each write, read and the TLS shutdown; 0 means 15
    char dbg_msg[256] = {};  // the caller's note, NUL-terminated ("empty" when empty)
};

struct login_param {
    std::string ip;     // host name or address: resolved, and sent as Host unless
    std::string host_header; // this is set (a URL's host and port as written)
    int port = 0;       // TCP port
    std::string user;   // HTTP authentication
    std::string pwd;
    std::string log_ip; // printed as the ip of the client's log lines; empty: `ip`
    std::string pin_id; // the device a first-contact key is pinned under (its id when it is
                        // reached through the local port mapping, whose port changes);
                        // empty: address and port
    std::array<std::uint8_t, 256> ext{}; // byte 0 non-zero: reached through the local
                                         // peer-to-peer port mapping (each new connection
                                         // starts with the peer-to-peer head)
};

// Time-outs as the connection applies them: 0 gives the default, anything else is held
// to 1..3599 seconds.
int effective_timeout(int seconds, int default_seconds);

// The caller's note (at most 255 characters; empty when none).
std::string dbg_msg_string(const client_info& info);
// The note as printed and sent: the note, or "empty".
inline const char* note_text(const std::string& note) { return note.empty() ? "empty" : note.c_str(); }

} // namespace vq

// Interpretation of the answers that address resolution gets from directories, DDNS
// names, devices and the peer-to-peer agent. Pure functions of the text: a value that is
// not what it should be (an address that is not numeric, a port outside 1-65535, a
// location that is not a URL, JSON of the wrong type) decides nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vqnet {

// What a device-id directory tells; a field missing from the answer keeps its value.
struct directory_answer {
    std::string local_ip;
    std::string remote_ip;
    unsigned http_port = 0;
    unsigned media_port = 0;
};

// "<LocalIP>", "<HttpPort>", "<MediaPort>", "<RemoteIP>" of the HTTP directory.
void read_directory_http(std::string_view text, directory_answer& answer);
// "IP: ", "WEB_PORT: ", "STREAM_PORT: " lines of the TCP directory.
void read_directory_tcp(std::string_view text, directory_answer& answer);

// True for a numeric IPv4 or IPv6 address.
bool is_numeric_address(const std::string& text);

// Host and port of a DDNS answer's "Location:" line ("http://" URLs only); the port is 0
// when the location names none. Nothing when there is no usable location.
struct location_target {
    std::string host;
    unsigned port = 0;
};
std::optional<location_target> read_ddns_location(std::string_view text);

// The number between "<port>" and a later "</port>" of a mediaport answer.
std::optional<unsigned> read_mediaport_port(std::string_view text);

// The redirect of a mediaport answer ("location: " URL "\r\n\r\n"): protocol "http" for
// the scheme http and "https" for any other, and the URL's port or the scheme's default.
struct mediaport_redirect {
    std::string url;
    std::string protocol;
    unsigned port = 0;
};
std::optional<mediaport_redirect> read_mediaport_redirect(std::string_view text);

// The text a probe session hands on: the body, after "location: " URL "\r\n\r\n" when the
// answer carries a non-empty Location (plain and TLS probes alike).
std::string probe_answer_text(std::string_view location, std::string_view body);

// "/API/Login/Range" answer: "data" not null, with or without "http_api_version".
enum class login_range_answer { undecided, without_version, with_version };
login_range_answer read_login_range(std::string_view body);

// The agent's start result.
struct agent_start_answer {
    std::int64_t p2p_seq = 0;
    unsigned port = 0;
    std::uint32_t protocol_bits = 0; // 0x2 http, 0x8 https, 0x40 media, 0x100 "65000"
    std::uint8_t path_mode = 0;      // 0 p2p, 1 relay, 2 lan
    std::uint16_t vid = 0, pid = 0, gid = 0;
};
std::optional<agent_start_answer> read_agent_start(std::string_view body);

// The agent's status report ("local_tcp_port" required).
struct agent_status_answer {
    unsigned port = 0;
    int path_mode = 0;
    std::string regions_list;
    std::string current_region;
};
std::optional<agent_status_answer> read_agent_status(std::string_view body);

} // namespace vqnet

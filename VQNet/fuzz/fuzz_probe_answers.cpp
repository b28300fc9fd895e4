// Feeds arbitrary answers to the interpretation of what directories, DDNS names, devices
// and the peer-to-peer agent send: the directory texts, the DDNS location, the mediaport
// port and redirect, the login range and the agent's start results and status reports.
// The JSON answers are taken only within the bounds of a peer's answer, counted on the
// value the text builds (not by the library's own count).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_json_built.h"
#include "vq_common/peer_json.h"
#include "vq_resolve/probe_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vqnet::directory_answer answer;
    vqnet::read_directory_http(text, answer);
    vqnet::read_directory_tcp(text, answer);
    if (!answer.local_ip.empty() && !vqnet::is_numeric_address(answer.local_ip))
        __builtin_trap();
    if (answer.http_port > 65535 || answer.media_port > 65535)
        __builtin_trap();
    if (const auto target = vqnet::read_ddns_location(text)) {
        if (target->host.empty() || target->port > 65535)
            __builtin_trap();
    }
    if (const auto port = vqnet::read_mediaport_port(text)) {
        if (*port < 1 || *port > 65535)
            __builtin_trap();
    }
    if (const auto redirect = vqnet::read_mediaport_redirect(text)) {
        if (redirect->port < 1 || redirect->port > 65535)
            __builtin_trap();
    }
    bool taken = vqnet::read_login_range(text) != vqnet::login_range_answer::undecided;
    if (const auto start = vqnet::read_agent_start(text)) {
        taken = true;
        if (start->port > 65535 || start->path_mode > 2)
            __builtin_trap();
    }
    if (const auto status = vqnet::read_agent_status(text)) {
        taken = true;
        if (status->port > 65535)
            __builtin_trap();
    }
    if (vqnet::json_string_member(text, "type"))
        taken = true;
    if (taken && fuzzjson::over_bounds(text, vqnet::kPeerJsonDefaultBounds))
        __builtin_trap();
    return 0;
}

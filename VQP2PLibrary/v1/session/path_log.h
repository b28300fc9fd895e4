// Small text helpers of the path managers' log lines and reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vq_p2p_v1 {

// The masked relay address a relay session's start line prints: the characters before the
// first '.', "***", the characters after the last '.' (':' when the address has no '.'),
// then "_" and the port; "null" in place of the address when no separator pair is found
// (10.1.2.3:9000 gives "10***3_9000", fe80::1:443 "fe80***1_443", a bare name ":80"
// "null_80").
std::string turn_log_ip(const std::string& ip, std::uint16_t port);

// A secret-ish value (attempt uuid, random) as it may appear in a log line: its first
// two characters and its length; "" stays "".
std::string mask_log_value(const std::string& value);

// A pointer as a log line shows it, naming one session among a manager's many.
std::string pointer_text(const void* p);

// Milliseconds from `since` to now, 0 when now is earlier.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point since);

} // namespace vq_p2p_v1

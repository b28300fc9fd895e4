// The SRP-6 messages of the device login (main 10000): the client's start (A and the
// identity) and proof (M1), and the readers of the device's two replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "srp6/vq_srp6_client.h"

namespace vqnet {

// Head and body of the client start: u32 body length (= len(A) + len(I) + 14), u32
// len(A) + 1, A and NUL, u32 len(I) + 1, I and NUL. Flags, ack 0; main 10000, sub 10001.
std::vector<std::uint8_t> build_srp_start(string_piece A, const std::string& identity, std::uint32_t seq);
// Head and body of the client proof: u32 len(M1) + 9, u32 len(M1) + 1, M1 and NUL; sub 10002.
std::vector<std::uint8_t> build_srp_proof(string_piece M1, std::uint32_t seq);

// The device's reply to the start: B at body offset 8 (its NUL inside the v bytes that
// body offset 4 gives), the salt at 8 + v + 4; both must end with their NUL inside the
// body and be non-empty hexadecimal texts.
bool parse_srp_start_reply(const std::uint8_t* body, std::size_t body_len, std::string* B, std::string* salt);
// The device's reply to the proof: M2 at body offset 8, NUL-terminated inside the body, hex.
bool parse_srp_proof_reply(const std::uint8_t* body, std::size_t body_len, std::string* M2);

} // namespace vqnet

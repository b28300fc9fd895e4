#pragma once
// The pseudo-TCP segment: a fixed 24-byte header (network byte order) followed by the
// data. Both engine generations read and write segments through these functions; what a
// generation does with the fields is its own.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vq_ptcp {

constexpr uint32_t HEADER_SIZE = 24;

// A datagram of `mtu` bytes with the owner's `head_size` framing still carries data after
// the header.
inline bool leaves_data_room(uint16_t mtu, uint16_t head_size) { return uint32_t(mtu) > uint32_t(head_size) + HEADER_SIZE; }
constexpr uint32_t MAX_PACKET = 65535;

// Flag bits of the header's `flags` byte.
constexpr uint8_t FLAG_CTL = 0x02;  // data is a control payload, not stream data
constexpr uint8_t FLAG_RST = 0x04;  // the sender reset the conversation
constexpr uint8_t FLAG_RTX = 0x40;  // repeated transmission; informational

struct segment {
    uint32_t conv = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0;
    uint16_t wnd = 0;
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    uint32_t tsval = 0;
    uint32_t tsecr = 0;
};

enum class parse_result { ok, too_long, too_short };

// Reads one segment of `size` bytes. The data pointer refers into `bytes`. On a refusal
// `why` receives the log words of the drop.
parse_result parse_segment(const uint8_t* bytes, std::size_t size, segment& out, std::string* why = nullptr);

// Writes the 24 header bytes of `seg` at `out` (the control byte is written 0; the data
// pointer and length are not used).
void write_header(uint8_t* out, const segment& seg);

// The conversation id of a datagram, for an owner that routes segments (0 when shorter
// than 4 bytes).
uint32_t peek_conv(const uint8_t* bytes, std::size_t size);

// Sequence numbers and 32-bit millisecond times compare by signed difference.
inline int32_t seq_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
inline bool seq_before(uint32_t a, uint32_t b) { return seq_diff(a, b) < 0; }
inline bool seq_before_eq(uint32_t a, uint32_t b) { return seq_diff(a, b) <= 0; }

} // namespace vq_ptcp

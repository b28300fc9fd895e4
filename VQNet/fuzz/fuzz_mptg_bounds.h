// For the fuzzers of the stream clients: where, in what a version-1 device sent (its
// heads and bodies travel open), the first message begins whose head or body builds a
// value over the bounds of its kind, counted on the built value (not by the library's own
// count). The client reads no further than such a message, so nothing it hands on may
// come from there on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_json_built.h"
#include "vq_stream/stream_client.h"

namespace fuzzmptg {

inline std::uint32_t get32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The offset of that message in `data`, or `size` when there is none. Messages are a
// 16-byte head (magic, head length, body length, length of the rest), the head text, the
// body text and the payload; the walk ends where the client's would (a length it refuses,
// a message not whole). Texts over their byte bound are dropped unparsed and the stream
// goes on.
inline std::size_t first_over_bound(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHead = 16;
    std::size_t at = 0;
    while (size - at >= kHead) {
        const std::uint32_t head_len = get32(data + at + 4);
        const std::uint32_t body_len = get32(data + at + 8);
        const std::uint32_t rest = get32(data + at + 12);
        if (std::uint64_t{rest} + kHead > vq::stream_client::kMaxMessage || head_len == 0 || body_len == 0 ||
            rest < std::uint64_t{head_len} + body_len || size - at < std::uint64_t{rest} + kHead)
            return size;
        const std::string_view head(reinterpret_cast<const char*>(data + at + kHead), head_len);
        const std::string_view body(reinterpret_cast<const char*>(data + at + kHead + head_len), body_len);
        if (head_len <= vq::kMptgHeadJsonBounds.max_bytes && body_len <= vq::kMptgBodyJsonBounds.max_bytes &&
            (fuzzjson::over_bounds(head, vq::kMptgHeadJsonBounds) ||
             fuzzjson::over_bounds(body, vq::kMptgBodyJsonBounds)))
            return at;
        at += kHead + rest;
    }
    return size;
}

// The bytes a frame handed on must not come from: set for one input, checked by the
// frame callbacks.
struct refused_range {
    const char* from = nullptr;
    const char* to = nullptr;

    // `buffered` is where the client's receive buffer holds the device's `size` bytes.
    void set(const std::uint8_t* buffered, std::size_t size, bool open_bodies)
    {
        from = to = nullptr;
        if (!open_bodies)
            return;
        const std::size_t over = first_over_bound(buffered, size);
        from = reinterpret_cast<const char*>(buffered) + over;
        to = reinterpret_cast<const char*>(buffered) + size;
    }
    bool holds(const char* frame) const { return frame && from && frame >= from && frame < to; }
};

} // namespace fuzzmptg

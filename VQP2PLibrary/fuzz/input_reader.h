// A fuzz input read front to back: bytes, little-endian fields and byte strings; past its
// end every read gives 0 and every string is empty.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace p2pfuzz {

struct input_reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint32_t u16()
    {
        const std::uint32_t low = byte();
        return low | (std::uint32_t(byte()) << 8);
    }
    std::uint32_t u32()
    {
        const std::uint32_t low = u16();
        return low | (u16() << 16);
    }
    std::string bytes(std::size_t n)
    {
        n = std::min(n, size - std::min(at, size));
        std::string out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }
};

} // namespace p2pfuzz

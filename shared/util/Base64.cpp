/*
 * Converts between bytes and Base64 text. Decoding maps each character to its six-bit value and
 * gathers four of them into a 24-bit group that yields three bytes; encoding runs the same group
 * the other way and pads the last one.
 */
#include "util/Base64.h"

#include <cstdint>

namespace vq {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SextetOf(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::string Base64Decode(const char* text)
{
    // A std::string must not be built from a null pointer, so null decodes to an empty string.
    return text ? Base64Decode(std::string(text)) : std::string();
}

std::string Base64Decode(const std::string& text)
{
    std::string out;
    uint32_t group = 0;
    int count = 0;
    for (const unsigned char c : text) {
        const int sextet = SextetOf(c);
        if (sextet < 0)
            break; // '=' or a character outside the alphabet ends the text
        group = (group << 6) | static_cast<uint32_t>(sextet);
        if (++count == 4) {
            out.push_back(static_cast<char>((group >> 16) & 0xFF));
            out.push_back(static_cast<char>((group >> 8) & 0xFF));
            out.push_back(static_cast<char>(group & 0xFF));
            group = 0;
            count = 0;
        }
    }
    // Two characters hold 12 bits, the upper 8 of them a byte: "TQ" gives 19 * 64 + 16 = 1232, and
    // 1232 >> 4 is 77, 'M'. A single left-over character has too few bits for a byte and is
    // dropped.
    if (count == 2) {
        out.push_back(static_cast<char>((group >> 4) & 0xFF));
    } else if (count == 3) {
        out.push_back(static_cast<char>((group >> 10) & 0xFF));
        out.push_back(static_cast<char>((group >> 2) & 0xFF));
    }
    return out;
}

std::string Base64Encode(const void* data, size_t size)
{
    const auto* in = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        // Bytes past the end count as zero bits, and '=' later marks their places: the one byte
        // 'M' becomes "TQ==".
        const uint32_t b1 = i + 1 < size ? in[i + 1] : 0;
        const uint32_t b2 = i + 2 < size ? in[i + 2] : 0;
        const uint32_t g = (uint32_t(in[i]) << 16) | (b1 << 8) | b2;
        out.push_back(kAlphabet[(g >> 18) & 63]);
        out.push_back(kAlphabet[(g >> 12) & 63]);
        out.push_back(i + 1 < size ? kAlphabet[(g >> 6) & 63] : '=');
        out.push_back(i + 2 < size ? kAlphabet[g & 63] : '=');
    }
    return out;
}

} // namespace vq

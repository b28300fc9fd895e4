/*
 * Turns Base64 text into bytes: each character gives six bits, four characters fill a 24-bit
 * group, and a full group goes out as three bytes, high byte first. Null and empty text both give
 * an empty string, and no error is reported.
 */
#include "Base64.h"

#include <cstdint>

namespace vq {

namespace {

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
    std::string out;
    if (!text)
        return out;
    uint32_t group = 0;
    int count = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const int sextet = SextetOf(*p);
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
    // The spare low bits of a short group are shifted out. "QQ==" gives 16 and 16, so group is 16
    // * 64 + 16 = 1040, and 1040 >> 4 is 65, 'A'. A single leftover character holds only six bits
    // and yields nothing.
    if (count == 2) {
        out.push_back(static_cast<char>((group >> 4) & 0xFF));
    } else if (count == 3) {
        out.push_back(static_cast<char>((group >> 10) & 0xFF));
        out.push_back(static_cast<char>((group >> 2) & 0xFF));
    }
    return out;
}

} // namespace vq

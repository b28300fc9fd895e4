/*
 * Packs six bits per character into a group and writes three bytes for each four characters;
 * sextet gives -1 for whatever ends the text.
 */
#include "vq_common/vq_base64.h"

namespace vqnet {

namespace {

int sextet(char c)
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

std::vector<std::uint8_t> base64_decode(std::string_view text)
{
    std::vector<std::uint8_t> out;
    // Three bytes per whole group plus at most two for the tail: 7 characters reserve 5 bytes,
    // exactly what they give.
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    int count = 0;
    for (char c : text) {
        const int v = sextet(c);
        if (v < 0)
            break;
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        // Two characters carry 12 bits, so the low four are dropped: "QQ" is 16 and 16, group
        // 1040, byte 65.
        out.push_back(static_cast<std::uint8_t>(group >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<std::uint8_t>(group >> 10));
        out.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return out;
}

} // namespace vqnet

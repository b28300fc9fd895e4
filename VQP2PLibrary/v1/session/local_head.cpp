/*
 * Decides from the bytes read so far whether a connection starts with a control head, a request
 * line or raw data. No state is kept between calls: after need_more the caller passes the whole
 * accumulated buffer again. Only a control head is consumed; a request line stays in the stream as
 * data.
 */
#include "v1/session/local_head.h"

#include <cstdint>
#include <cstring>

namespace vq_p2p_v1 {

namespace {

bool is_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char upper(unsigned char c)
{
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

bool begins(const std::string& word, const std::string& prefix)
{
    return word.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

local_head_result parse_local_head(const unsigned char* data, std::size_t n, std::string& text,
                                   std::size_t& consumed)
{
    consumed = 0;
    text.clear();
    if (n == 0)
        return local_head_result::done;
    if (n < kLocalHeadSize) {
        // Could these bytes still become a head or a request line?
        std::string prefix;
        for (std::size_t i = 0; i < n && i < 8 && is_alnum(data[i]); ++i)
            prefix += upper(data[i]);
        if (prefix.empty())
            return local_head_result::done;
        // Here the received bytes are the prefix: "po" becomes "PO", which POST begins with, so
        // more is awaited, while "Hello" fits no word and is raw at once.
        for (const char* word : {kLocalHeadMagic, "GET", "POST"}) {
            if (begins(word, prefix))
                return local_head_result::need_more;
        }
        return local_head_result::done;
    }
    if (std::memcmp(data, kLocalHeadMagic, 8) == 0) {
        const std::uint32_t length = static_cast<std::uint32_t>(data[8]) | static_cast<std::uint32_t>(data[9]) << 8 |
                                     static_cast<std::uint32_t>(data[10]) << 16 |
                                     static_cast<std::uint32_t>(data[11]) << 24;
        // Tested before waiting for the text, so an oversized head is refused as soon as its 12
        // bytes are in.
        if (length > kLocalHeadMaxLength)
            return local_head_result::too_long;
        if (n < kLocalHeadSize + length)
            return local_head_result::need_more;
        // A length of 5 keeps 4 characters and consumes 17 bytes; for 0, length - 1 would wrap
        // around.
        if (length > 0)
            text.assign(reinterpret_cast<const char*>(data) + kLocalHeadSize, length - 1);
        consumed = kLocalHeadSize + length;
        return local_head_result::done;
    }
    std::string line;
    // Stops at the first unprintable byte, such as the line's CR, or after 255 characters.
    for (std::size_t i = 0; i < n && i < 255 && data[i] >= 0x20 && data[i] < 0x7F; ++i)
        line += upper(data[i]);
    if (begins(line, "GET") || begins(line, "POST"))
        text = line;
    return local_head_result::done;
}

} // namespace vq_p2p_v1

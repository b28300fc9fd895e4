/*
 * Turns bytes into upper-case hex text and back, and tests text for being hex; nothing is kept
 * between calls. Decoding maps wrong characters to some digit without a report, so vq_is_hex_text
 * has to run before it.
 */
#include "vq_common/vq_hex.h"

#include <cstring>

void vq_hex_to_string(const std::uint8_t* data, int data_len, char* out, int out_len)
{
    // The product is taken in 64 bits so a large data_len cannot overflow; 4 bytes need out_len 9.
    if (!data || !out || data_len <= 0 || out_len <= 0 || 2LL * data_len >= out_len)
        return;
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < data_len; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    out[2 * data_len] = '\0';
}

namespace {

std::uint8_t nibble(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    // Adding 57 puts a letter's value into the low four bits: 'A' 65 gives 0x7A, 'a' 97 gives
    // 0x9A, both 10.
    return static_cast<std::uint8_t>((u <= '9' ? u : u + 57) & 0x0F);
}

} // namespace

int vq_string_to_hex(const char* text, int text_len, std::uint8_t* out, int out_len)
{
    if (!text || !out || text_len <= 0 || (text_len & 1) || out_len <= 0 || 2LL * out_len < text_len)
        return 0;
    std::memset(out, 0, static_cast<std::size_t>(text_len / 2));
    for (int i = 0; i < text_len / 2; ++i)
        out[i] = static_cast<std::uint8_t>((nibble(text[2 * i]) << 4) | nibble(text[2 * i + 1]));
    return 0;
}

bool vq_is_hex_text(const char* text, std::size_t len)
{
    if (!text || len == 0)
        return false;
    for (std::size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

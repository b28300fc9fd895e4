// Bytes to upper-case hexadecimal text and back, as the login and the digests write them.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes 2 * data_len upper-case hex characters and a NUL; writes nothing when an
// argument is null or zero or the text and its NUL would not fit (2 * data_len >= out_len).
void vq_hex_to_string(const std::uint8_t* data, int data_len, char* out, int out_len);

// Decodes text_len characters (either case) into text_len / 2 bytes after zeroing them;
// writes nothing when an argument is null, text_len is 0 or odd, out_len is 0 or below
// text_len / 2. Characters that are not hexadecimal are not refused here (callers that
// read peer input check the text first). Always 0.
int vq_string_to_hex(const char* text, int text_len, std::uint8_t* out, int out_len);

// True when `text` holds `len` characters, all of them 0-9, A-F or a-f, and len > 0.
bool vq_is_hex_text(const char* text, std::size_t len);

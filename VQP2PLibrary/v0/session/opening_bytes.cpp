/*
 * Decides from the first unread bytes of a connection whether to wait, forward or close.
 * apply_opening_check runs the decision on the receive buffer until it is done;
 * check_opening_bytes picks the short-input, control-head or request-line case by length and
 * content, without changing the buffer. A wait leaves the bytes in place and the next call starts
 * over from them, so the caller's flag is the only state kept besides the buffer.
 */
#include "v0/session/opening_bytes.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vq_p2p {

namespace {

constexpr std::string_view kMagic = "VQP2PMSG";
constexpr std::size_t kShortLook = 8;    // bytes looked at before 12 have arrived
constexpr std::size_t kLineLook = 255;   // bytes looked at for a request line

char upper(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
}

bool is_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

bool starts(std::string_view text, std::string_view word)
{
    return text.size() >= word.size() && text.compare(0, word.size(), word) == 0;
}

// Fewer than 12 bytes: could they still become a head or a request line?
bool may_grow(const unsigned char* data, std::size_t n)
{
    std::string prefix;
    for (std::size_t i = 0; i < std::min(n, kShortLook) && is_alnum(data[i]); ++i)
        prefix.push_back(upper(data[i]));
    if (prefix.empty())
        return false;
    // The prefix ends at the first byte that is no letter or digit, so "ge" and "GET /" wait while
    // "GETS" is forwarded at once.
    for (std::string_view word : {kMagic, std::string_view("GET"), std::string_view("POST")}) {
        if (starts(word, prefix))
            return true;
    }
    return false;
}

// "GET /path?query HTTP/1.1" -> "GET /path HTTP/1.1".
std::string without_query(std::string line)
{
    const auto query = line.find('?');
    if (query == std::string::npos)
        return line;
    const auto end = line.find(' ', query);
    line.erase(query, end == std::string::npos ? std::string::npos : end - query);
    return line;
}

opening_check control_head(const unsigned char* data, std::size_t n)
{
    opening_check out;
    std::uint32_t length = 0;
    // The highest byte is taken first, so 05 00 00 00 gives 5 whatever the host's byte order.
    for (int i = 3; i >= 0; --i)
        length = (length << 8) | data[8 + i];
    if (length > kControlTextLimit) {
        out.result = opening_check::close;
        return out;
    }
    // The caller has checked that n is at least 12, so the subtraction cannot wrap.
    if (n - kControlHeadSize < length) {
        out.result = opening_check::wait;
        return out;
    }
    // A zero length must skip this, as length - 1 would wrap to a huge count.
    if (length > 0)
        out.text.assign(reinterpret_cast<const char*>(data) + kControlHeadSize, length - 1);
    out.consumed = kControlHeadSize + length;
    return out;
}

} // namespace

opening_check check_opening_bytes(const unsigned char* data, std::size_t n)
{
    opening_check out;
    if (n == 0) {
        out.result = opening_check::wait;  // nothing to decide on yet
        return out;
    }
    if (n < kControlHeadSize) {
        if (may_grow(data, n))
            out.result = opening_check::wait;
        return out;
    }
    if (std::memcmp(data, kMagic.data(), kMagic.size()) == 0)
        return control_head(data, n);
    std::string line;
    for (std::size_t i = 0; i < std::min(n, kLineLook) && is_printable(data[i]); ++i)
        line.push_back(upper(data[i]));
    // The logged line is in upper case; a query cut off by the 255-byte look is removed to the
    // end.
    if (starts(line, "GET") || starts(line, "POST"))
        out.text = without_query(std::move(line));
    return out;
}

opening_check::verdict apply_opening_check(buffer& in, bool& checked, std::string& text)
{
    text.clear();
    if (checked)
        return opening_check::done;
    const opening_check check = check_opening_bytes(in.read_begin(), static_cast<std::size_t>(in.readable_bytes()));
    // On a wait nothing is consumed and the flag stays false, so a head split over two reads is
    // parsed whole later.
    if (check.result != opening_check::done)
        return check.result;
    if (check.consumed > 0)
        in.update_read_index(check.consumed);
    checked = true;
    text = check.text;
    return opening_check::done;
}

} // namespace vq_p2p

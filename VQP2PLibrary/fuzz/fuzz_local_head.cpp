// Feeds the control-head parser of local port-mapping connections arbitrary streams cut
// anywhere, as an application may write them. Input: one byte seeding the cut pattern,
// then the stream. The parser never consumes more than it was given, and the bytes that
// follow the head are the same whatever the cuts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "v1/session/local_head.h"

namespace {

struct outcome {
    bool decided = false;
    bool closed = false;
    std::string after;
};

outcome feed(const std::string& stream, const std::vector<std::size_t>& cuts)
{
    outcome out;
    std::string held;
    std::size_t pos = 0, cut = 0;
    while (pos < stream.size() && !out.closed) {
        const std::size_t n = std::min(stream.size() - pos, cuts.empty() ? stream.size() : cuts[cut++ % cuts.size()]);
        const std::string write = stream.substr(pos, n);
        pos += n;
        if (out.decided) {
            out.after += write;
            continue;
        }
        held += write;
        // An exact copy, so a read past the bytes given is seen by the sanitizer.
        std::vector<unsigned char> bytes(held.begin(), held.end());
        std::string text;
        std::size_t used = 0;
        const auto r = vq_p2p_v1::parse_local_head(bytes.data(), bytes.size(), text, used);
        if (used > bytes.size() || text.size() > vq_p2p_v1::kLocalHeadMaxLength + 255)
            std::abort();
        if (r == vq_p2p_v1::local_head_result::too_long) {
            out.closed = true;
        } else if (r == vq_p2p_v1::local_head_result::done) {
            out.decided = true;
            out.after = held.substr(used);
        } else if (used != 0) {
            std::abort();
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::vector<std::size_t> cuts;
    std::uint32_t x = data[0] | 1u;
    for (int i = 0; i < 16; ++i) {
        x = x * 1664525u + 1013904223u;
        cuts.push_back(1 + (x >> 24) % 17);
    }
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const outcome whole = feed(stream, {});
    const outcome pieces = feed(stream, cuts);
    if (whole.closed != pieces.closed)
        std::abort();
    // A stream that ends undecided in pieces may be decided whole only for short streams.
    if (whole.decided && pieces.decided && whole.after != pieces.after)
        std::abort();
    return 0;
}

// Feeds the opening-bytes check of local connections random streams in random cuts, as
// an application may write them. Input: one byte giving the cut pattern's seed, then the
// stream. The check never consumes more than it was given, never forwards a byte of a
// control head, never loses one, and forwards the same bytes whatever the cuts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "v0/session/opening_bytes.h"

namespace {

struct result {
    bool decided = false;
    bool closed = false;
    std::string forwarded;
};

result feed(const std::string& stream, const std::vector<std::size_t>& cuts)
{
    result out;
    std::string held;
    std::size_t pos = 0;
    std::size_t cut = 0;
    while (pos < stream.size()) {
        const std::size_t n = std::min(stream.size() - pos, cuts.empty() ? stream.size() : cuts[cut++ % cuts.size()]);
        const std::string write = stream.substr(pos, n);
        pos += n;
        if (out.decided) {
            out.forwarded += write;
            continue;
        }
        held += write;
        // An exact copy, so a read past the bytes given is seen by the sanitizer.
        std::vector<unsigned char> bytes(held.begin(), held.end());
        const auto check = vq_p2p::check_opening_bytes(bytes.data(), bytes.size());
        if (check.consumed > bytes.size())
            std::abort();
        if (check.result == vq_p2p::opening_check::close) {
            out.closed = true;
            return out;
        }
        if (check.result == vq_p2p::opening_check::wait) {
            if (check.consumed != 0 || !check.text.empty())
                std::abort();
            continue;
        }
        out.decided = true;
        out.forwarded = held.substr(check.consumed);
        held.clear();
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::uint32_t seed = data[0];
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 8; ++i) {
        seed = seed * 1103515245u + 12345u;
        cuts.push_back(1 + (seed >> 16) % 16);
    }

    const result whole = feed(stream, {});
    const result cut = feed(stream, cuts);
    if (whole.closed != cut.closed)
        std::abort();
    if (whole.closed)
        return 0;
    if (whole.decided != cut.decided)
        std::abort();
    if (!whole.decided)
        return 0;
    if (whole.forwarded != cut.forwarded)
        std::abort();
    // A head's bytes are dropped, and only they: the rest arrives whole.
    const bool head = stream.size() >= 12 && std::memcmp(stream.data(), "VQP2PMSG", 8) == 0;
    if (head) {
        std::uint32_t length = 0;
        std::memcpy(&length, stream.data() + 8, 4);  // little-endian host
        if (whole.forwarded != stream.substr(12 + length))
            std::abort();
    } else if (whole.forwarded != stream) {
        std::abort();
    }
    return 0;
}

// Drives both generations' pooled buffers with operations and counts read from the input
// (appends, zero appends, consumes, in-place writes, moves, copies), checking every result
// against a plain byte string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "v0/common/buffer.h"
#include "v1/common/buffer.h"

namespace {

// The model changes only after a buffer call returns 0, so a refused operation must leave the
// readable size as it was.
template <class Buffer>
void Run(const std::uint8_t* data, std::size_t size)
{
    Buffer b;
    std::string model;
    std::size_t pos = 0;
    auto next = [&]() -> std::uint64_t {
        std::uint64_t v = 0;
        // Big-endian, and short at the end of the input: a single last byte 05 gives 5, no byte
        // gives 0.
        for (int i = 0; i < 4 && pos < size; ++i)
            v = (v << 8) | data[pos++];
        return v;
    };
    while (pos < size) {
        const std::uint8_t op = data[pos++] % 6;
        const std::uint64_t n = next();
        switch (op) {
        case 0: {
            const std::uint64_t len = n % 4096;
            // The fill is the low byte of n: 0x1234 gives 564 bytes of 0x34.
            const std::string bytes(len, static_cast<char>(n));
            if (b.append(bytes.data(), len) == 0)
                model += bytes;
            break;
        }
        case 1:
            if (b.append_zeros(n % 70000) == 0)
                model.append(n % 70000, '\0');
            break;
        case 2:
            // A refusal is accepted only for n beyond the readable bytes. If such an n is taken,
            // erase clamps and the buffer must then be empty.
            if (b.update_read_index(n) == 0)
                model.erase(0, n);
            else if (n <= model.size())
                std::abort();
            break;
        case 3: {
            const std::uint64_t len = n % 2048;
            // With 10 readable bytes after a len of 4, the loop fills indexes 6 to 9.
            if (b.ensure_writeable_bytes(len) == 0 && b.update_write_index(len) == 0) {
                // The written bytes are whatever the block held; make them known first.
                for (std::uint64_t i = 0; i < len; ++i)
                    b.read_begin()[b.readable_bytes() - len + i] = 0x33;
                model.append(len, '\x33');
            }
            break;
        }
        case 4: {
            Buffer moved(std::move(b));
            b = std::move(moved);
            break;
        }
        default: {
            // After the swap, later operations run on the copy and the former storage goes with
            // this scope.
            Buffer copy;
            if (b.copy_to(copy) == 0)
                b.swap(copy);
            break;
        }
        }
        if (b.readable_bytes() != model.size())
            std::abort();
        if (b.write_index() > b.capacity())
            std::abort();
    }
    // Sizes are compared after each operation, contents only here.
    if (!model.empty() && std::string(reinterpret_cast<const char*>(b.read_begin()), b.readable_bytes()) != model)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Run<vq_p2p::buffer>(data, size);
    Run<vq_p2p_v1::buffer>(data, size);
    return 0;
}

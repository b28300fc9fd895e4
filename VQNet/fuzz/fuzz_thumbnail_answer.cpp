// A thumbnail answer as a device may send it: the first byte picks recordings or channels,
// then packs follow, each as a u16 length and that many bytes (type-5 records, picture
// packs, an end pack). Every entry handed on has a record of the kind's size and, with a
// picture, a frame exactly as long as its record announced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vq_picture/thumbnail_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    using vqnet::thumbnail_answer;
    const thumbnail_answer::kind kind = data[0] & 1 ? thumbnail_answer::kind::channel
                                                    : thumbnail_answer::kind::playback;
    thumbnail_answer answer(kind);
    std::vector<vqnet::thumbnail_answer_entry> out;
    std::size_t pos = 1;
    vqnet::PackBuf pack;
    while (pos + 2 <= size) {
        std::size_t n = data[pos] | std::size_t{data[pos + 1]} << 8;
        pos += 2;
        if (n > size - pos)
            n = size - pos;
        if (n > sizeof pack.data)
            n = sizeof pack.data;
        std::memcpy(pack.data, data + pos, n);
        pack.length = n;
        pos += n;
        const bool end = answer.on_pack(pack, out);
        for (const vqnet::thumbnail_answer_entry& e : out) {
            if (e.response.size() != thumbnail_answer::response_size(kind))
                std::abort();
            if (!e.frame.empty() && e.frame.size() != thumbnail_answer::frame_size_of(kind, e.response))
                std::abort();
        }
        out.clear();
        if (end)
            break;
    }
    return 0;
}

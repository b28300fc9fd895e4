// Overlay PNG data as the application may hand it in: both decodes must refuse or decode
// without reading outside the data or the block they return.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "render/vq_png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vq_png::load_dll(nullptr);
    for (bool rgba : {false, true}) {
        void* block = rgba ? vq_png::read_rgba_from_memory(data, size, sizeof(VQPngHeader))
                           : vq_png::read_from_memory(data, size, sizeof(VQPngHeader));
        if (!block)
            continue;
        VQPngHeader header;
        std::memcpy(&header, block, sizeof header);
        // Touch the last byte of every row.
        volatile uint8_t sink = 0;
        for (uint32_t y = 0; y < header.height; ++y)
            sink = sink + header.pixels[static_cast<size_t>(y) * header.stride + header.stride - 1];
        std::free(block);
    }
    return 0;
}

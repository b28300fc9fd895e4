// PNG pictures decoded from memory for the overlay slots (libpng).
#pragma once

#include <cstddef>
#include <cstdint>

// The header at the front of a decoded block; the renderer asks for room for it.
struct VQPngHeader {
    uint8_t* pixels;     // first row
    void* reserved0;
    uint32_t width;
    uint32_t height;
    uint32_t stride;     // width x channels rounded up to a multiple of 4
    uint32_t reserved1;
    bool hasAlpha;       // rows have 4 channels
};

class vq_png {
public:
    // Marks PNG decoding ready (the folder is not used); 0.
    static int load_dll(const char* folder);
    static int unload_dll();
    // One heap block (free with free()): `headerBytes` of header (a VQPngHeader filled in
    // when it fits), rows top to bottom, one row pointer per row; or null.
    static void* read_from_memory(const void* data, size_t length, size_t headerBytes);
    // The same block, but every picture expanded to 8-bit RGBA rows (palette through its
    // palette and transparency, grey to RGB, opaque alpha added where the file has none);
    // hasAlpha still says whether the file carried transparency. The overlay slots keep
    // this form because the views draw them as RGBA.
    static void* read_rgba_from_memory(const void* data, size_t length, size_t headerBytes);

    // Largest picture accepted: a PNG may claim up to 2^31 pixels each way, far more than an
    // overlay; such claims are refused before anything is allocated.
    static constexpr uint32_t kMaxSide = 8192;
    static constexpr uint64_t kMaxPixels = 4096ull * 4096ull;
};

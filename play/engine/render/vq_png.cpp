/*
 * Decodes a PNG held in memory into a single zeroed heap block: header room, padded rows, then the
 * row pointers. Both read functions share one decode and differ in the pixel transforms they
 * request, which must be set after the file's info is read and before it is updated, because the
 * row size follows from them. load_dll must have set the shared ready flag, or decoding returns
 * null. A libpng error jumps back to one cleanup point in the decode.
 */
#include "render/vq_png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/PlayLibState.h"

namespace {

constexpr size_t kSignatureBytes = 8;

struct MemoryReader {
    const uint8_t* data;
    size_t length;
    size_t offset;
};

void read_memory(png_structp png, png_bytep out, png_size_t count)
{
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // The offset never passes the length, so the subtraction cannot wrap. With 100 bytes and
    // offset 90, a request for 20 exceeds the 10 left and fails.
    if (count > reader->length - reader->offset)
        png_error(png, "read beyond the data");
    std::memcpy(out, reader->data + reader->offset, count);
    reader->offset += count;
}

// libpng reports through longjmp; messages of its own stay quiet.
void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_png_warning(png_structp, png_const_charp) {}

// A palette's transparency needs expanding unless it only hides one colour fully.
bool palette_needs_alpha(png_structp png, png_infop info)
{
    png_bytep alpha = nullptr;
    int count = 0;
    if (!png_get_tRNS(png, info, &alpha, &count, nullptr) || !alpha)
        return false;
    // Alphas 0, 255, 255 give false; 0, 128 give true for the partial value, and 0, 0 give true
    // for the second hidden colour.
    bool zero_seen = false;
    for (int i = 0; i < count; ++i) {
        if (alpha[i] == 255)
            continue;
        if (alpha[i] == 0 && !zero_seen) {
            zero_seen = true;
            continue;
        }
        return true;
    }
    return false;
}

void* decode(const void* data, size_t length, size_t header_bytes, bool rgba)
{
    if (!vq::LibState().pngReady || !data || length < kSignatureBytes ||
        png_sig_cmp(static_cast<png_const_bytep>(data), 0, kSignatureBytes) != 0)
        return nullptr;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    if (!png) {
        std::printf("Couldn't allocate memory for PNG file or incompatible PNG dll\n");
        return nullptr;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        std::printf("Couldn't create image information for PNG file\n");
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    // Starts at 0 although the signature was already compared, because libpng reads those 8 bytes
    // again itself.
    MemoryReader reader{static_cast<const uint8_t*>(data), length, 0};
    // Volatile because it is assigned after setjmp: a plain local could hold an indeterminate
    // value after the longjmp. It is still null for errors before the allocation, and free accepts
    // that.
    uint8_t* volatile block = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        std::printf("Error reading the PNG file.\n");
        std::free(block);
        png_destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }
    png_set_read_fn(png, &reader, read_memory);
    // Refuse absurd sizes before libpng allocates anything for rows.
    png_set_user_limits(png, vq_png::kMaxSide, vq_png::kMaxSide);
    png_read_info(png, info);

    const int colour = png_get_color_type(png, info);
    const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    bool file_alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0;
    png_set_strip_16(png);
    // png_read_image runs all interlace passes itself, so the count is not needed.
    const int passes = png_set_interlace_handling(png);
    (void)passes;
    // Pixels of 1, 2 or 4 bits get a byte each, which the channel-based stride below relies on.
    png_set_packing(png);
    if (colour == PNG_COLOR_TYPE_GRAY)
        png_set_expand_gray_1_2_4_to_8(png);
    if (colour == PNG_COLOR_TYPE_PALETTE && has_trns && palette_needs_alpha(png, info)) {
        png_set_expand(png);
        file_alpha = true;
    }
    if (colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if (rgba) {
        if (colour == PNG_COLOR_TYPE_PALETTE || has_trns) {
            png_set_expand(png); // palette to RGB, tRNS to alpha
            // Any tRNS chunk counts here, even a palette with one hidden colour that
            // palette_needs_alpha turned down.
            file_alpha = file_alpha || has_trns;
        }
        if (colour == PNG_COLOR_TYPE_GRAY)
            png_set_gray_to_rgb(png);
        // The filler goes only to rows that have no alpha yet, so every RGBA decode ends with 4
        // channels.
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    }
    png_read_update_info(png, info);

    const uint32_t width = png_get_image_width(png, info);
    const uint32_t height = png_get_image_height(png, info);
    const int channels = png_get_channels(png, info);
    // The side limit alone would let 8192 x 8192 through, which is 67108864 pixels against the
    // 16777216 allowed. The 64-bit product cannot overflow.
    if (width == 0 || height == 0 || static_cast<uint64_t>(width) * height > vq_png::kMaxPixels) {
        png_destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }
    // Width 5 with 3 channels is 15 bytes, rounded up to 16.
    const uint64_t stride = (static_cast<uint64_t>(width) * channels + 3) / 4 * 4;
    // libpng writes this many bytes into each row, so a larger count would run into the next row
    // or past the last.
    if (png_get_rowbytes(png, info) > stride) {
        png_destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }
    // The row pointers follow the rows, aligned for pointers.
    const uint64_t rows_offset = (header_bytes + stride * height + alignof(png_bytep) - 1) / alignof(png_bytep) *
                                 alignof(png_bytep);
    // With a 40-byte header, stride 12 and 3 rows, the pixels end at 76 and 8-byte pointers start
    // at 80.
    const uint64_t total = rows_offset + sizeof(png_bytep) * static_cast<uint64_t>(height);
    block = static_cast<uint8_t*>(std::calloc(1, total));
    if (!block) {
        std::printf("Out of memory\n");
        png_destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }
    uint8_t* pixels = block + header_bytes;
    auto* rows = reinterpret_cast<png_bytep*>(block + rows_offset);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = pixels + stride * y;
    png_read_image(png, rows);
    // Data cut off after the last row still fails here, and the finished block is freed by the
    // error path.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);

    if (header_bytes >= sizeof(VQPngHeader)) {
        VQPngHeader header{};
        // Points into the same block, so it dangles once the block is freed.
        header.pixels = pixels;
        header.width = width;
        header.height = height;
        header.stride = static_cast<uint32_t>(stride);
        // RGBA rows have 4 channels either way, so only file_alpha tells whether the file had
        // transparency.
        header.hasAlpha = rgba ? file_alpha : channels == 4;
        std::memcpy(block, &header, sizeof header);
    }
    return block;
}

} // namespace

int vq_png::load_dll(const char*)
{
    vq::LibState().pngReady = true;
    return 0;
}

// Leaves the ready flag set, so decoding goes on working after this call.
int vq_png::unload_dll() { return 0; }

void* vq_png::read_from_memory(const void* data, size_t length, size_t headerBytes)
{
    return decode(data, length, headerBytes, false);
}

void* vq_png::read_rgba_from_memory(const void* data, size_t length, size_t headerBytes)
{
    return decode(data, length, headerBytes, true);
}

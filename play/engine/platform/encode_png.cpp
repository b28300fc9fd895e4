/*
 * Encodes packed 8-bit RGB rows, top row first, as a PNG appended to a vector through libpng's
 * write callback. A libpng error stores its message in the caller's string and jumps back into
 * png(), which frees the structs and returns false.
 */
#include <png.h>

#include <csetjmp>

#include "platform/picture_encoders.h"

namespace vqplat::encode {

namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// With a null flush function libpng would use its default, which treats the io pointer as a FILE;
// here that pointer is a vector.
void no_flush(png_structp) {}

// libpng requires that an error handler does not return, so this one ends in the jump.
void on_png_error(png_structp png, png_const_charp message)
{
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    if (error)
        *error = std::string("PNG: ") + message;
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

} // namespace

bool png(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* out, std::string* error)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, on_png_error, on_png_warning);
    if (!png) {
        *error = "PNG: cannot create the writer";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        *error = "PNG: cannot create the header";
        return false;
    }
    // Nothing with a destructor is created between setjmp and the longjmp targets.
    if (setjmp(png_jmpbuf(png))) {
        // Reached only by the jump, with the message already stored by on_png_error. Bytes
        // appended before the error stay in out.
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append_bytes, no_flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t stride = static_cast<size_t>(width) * 3;
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgb + stride * static_cast<size_t>(y)));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace vqplat::encode

// Still pictures written as PNG (libpng), JPEG 2000 (.jp2, OpenJPEG, lossless) or BMP.
// Input is packed RGB24: width x 3 bytes per row, rows top to bottom, no gaps.
// Every failure is returned; nothing is reported as written that was not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vqplat {

enum class PictureFormat { Png, Jpeg2000, Bmp };

// Largest side accepted (the formats' own limits are wider).
constexpr int kMaxPictureSide = 32768;

// Encodes into memory. False (out emptied) for a bad size or an encoder failure.
bool encode_picture(PictureFormat format, const uint8_t* rgb, int width, int height,
                    std::vector<uint8_t>* out, std::string* error = nullptr);

// Encodes and writes the file (an existing file is replaced). False when the picture
// could not be encoded or any write or the close failed; a partly written regular file is
// removed.
bool write_picture_file(const std::string& path, PictureFormat format, const uint8_t* rgb, int width,
                        int height, std::string* error = nullptr);

// Writes bytes to a file with every write and the close checked (same removal rule).
bool write_whole_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error = nullptr);

} // namespace vqplat

// One encoder per picture format, into memory (internal). Sizes are checked by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vqplat::encode {

bool png(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* out, std::string* error);
bool jp2(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* out, std::string* error);
bool bmp(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* out, std::string* error);

} // namespace vqplat::encode

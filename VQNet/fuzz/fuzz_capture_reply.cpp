// The reply of an HTTP-API capture as a device may send it: any bytes through the JSON
// reader, the member checks and the Base64 decoder. Decoding must stay within 3/4 of the
// text and never read or write outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/Base64.h"
#include "vq_picture/capture_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto picture = vqnet::capture_reply_picture(text);
    if (picture && picture->size() > size)
        std::abort();
    const std::string decoded = vq::Base64Decode(std::string(text));
    if (decoded.size() > size / 4 * 3 + 2)
        std::abort();
    return 0;
}

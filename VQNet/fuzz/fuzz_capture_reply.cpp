// The reply of an HTTP-API capture as a device may send it: any bytes through the JSON
// reader, the member checks and the Base64 decoder. Decoding must stay within 3/4 of the
// text and never read or write outside it; a picture is taken only from a reply within
// the answer's bounds (counted on the value the reply builds), and only from a reply whose
// "data"."img_data" is a non-empty text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_json_built.h"
#include "util/Base64.h"
#include "vq_picture/capture_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto picture = vqnet::capture_reply_picture(text);
    if (picture) {
        if (picture->size() > size)
            std::abort();
        if (fuzzjson::over_bounds(text, vqnet::kCaptureAnswerJsonBounds))
            __builtin_trap();
        const std::optional<Json::Value> built = fuzzjson::parse_strict(text);
        if (built) {
            const Json::Value& root = *built;
            if (!root.isObject() || !root["data"].isObject() || !root["data"]["img_data"].isString() ||
                root["data"]["img_data"].asString().empty())
                __builtin_trap();
        }
    }
    const std::string decoded = vq::Base64Decode(std::string(text));
    if (decoded.size() > size / 4 * 3 + 2)
        std::abort();
    return 0;
}

// Feeds any text to the session-text reader: it parses or refuses, and applying what
// parsed never throws, whatever the members' types.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vq_stream/live_client.h"
#include "vq_stream/session_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value v;
    if (!vq::parse_session_text(text.c_str(), v))
        return 0;
    vq::vq_live_client_wrapper w;
    vq::apply_session_keys(v, w, (size & 1) != 0);
    const std::string mode = vq::stream_mode_of(v);
    if (mode.empty())
        __builtin_trap();
    vq::auto_connect_of(v);
    vq::key_from_hex(text);
    return 0;
}

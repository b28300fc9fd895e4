// Feeds any text to the HTTP request handle's URL splitter: it answers or refuses, and
// what it answers is usable (a host, a port within 1..65535, a target from "/").
#include <cstddef>
#include <cstdint>
#include <string>

#include "vq_http/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<vq::http_url> url = vq::split_http_url(text);
    if (url && (url->host.empty() || url->port == 0 || url->port > 65535 || url->target.empty() ||
                url->target[0] != '/' || url->host_header.empty()))
        __builtin_trap();
    return 0;
}

// Feeds arbitrary WWW-Authenticate values (split into fields at line feeds) to the
// challenge reader and the Authorization builder: no crash, no read outside the text, and
// every value built is one header line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vq_http/http_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        fields.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    parse_details::param_table table;
    parse_details::parse_params(text, table);
    parse_details::authorization_state state;
    if (state.choose(fields)) {
        for (int i = 0; i < 2; ++i) {
            std::string out;
            if (!state.build("user", "pwd", "GET", "/t", out, [] { return std::string("cnonce"); }))
                __builtin_trap();
            if (out.find_first_of("\r\n") != std::string::npos)
                __builtin_trap();
        }
    }
    return 0;
}

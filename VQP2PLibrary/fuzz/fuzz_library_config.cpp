// Feeds any bytes to the reader of the library's configuration text. A text that does not
// parse leaves the defaults; one that does always yields the lists "ne" and "zx", a level
// text, a file count, and derived names that agree with the log name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/library_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vq_p2p_agent::library_config config;
    const bool ok = vq_p2p_agent::read_library_config(text, config);
    if (config.routers.count("ne") != 1 || config.routers.count("zx") != 1)
        std::abort();
    if (config.log_level.empty() || config.log_file_number == 0 || config.log_file_size == 0)
        std::abort();
    if (!ok && (!config.log_name.empty() || !config.v1_log_file.empty() || config.routers.size() != 2))
        std::abort();
    const std::size_t dot = config.log_name.rfind('.');
    if (dot == std::string::npos) {
        if (!config.v0_log_file.empty() || !config.timeout_log_file.empty() || !config.v1_log_file.empty() ||
            !config.log_directory.empty())
            std::abort();
    } else {
        const std::string base = config.log_name.substr(0, dot);
        const std::string extension = config.log_name.substr(dot);
        if (config.v0_log_file != base + "_v0" + extension || config.timeout_log_file != base + "_timeout" + extension ||
            config.v1_log_file != base + "_v1" + extension)
            std::abort();
        if (config.log_name.compare(0, config.log_directory.size(), config.log_directory) != 0)
            std::abort();
    }
    if (ok && config.cache_directory.empty() && !config.log_directory.empty())
        std::abort();
    return 0;
}

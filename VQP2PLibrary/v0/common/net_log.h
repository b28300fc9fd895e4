// The first generation's log holder: logger "p2pv0" over a console sink and, with a file
// name, a rotating file (20 MiB, 3 files). Until started, and after release, log calls do
// nothing. The logger pointer is swapped atomically, so a call racing a release either
// logs or does nothing. Also holds the process's random client id.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/common/log_holder.h"

namespace vq_p2p {

// Module name of every first-generation line.
inline constexpr const char* kV0Module = "v0   ";

class net_log : public log_holder {
public:
    static net_log& instance();

    // Console sink plus, for a non-empty name, the rotating file; a logging-library error
    // leaves what could be made and is reported as "error: init spdlog failed:...".
    void start(const std::string& file_name);
    // Drops the logger and the console sink; log calls do nothing afterwards.
    void release();

    const std::string& client_id() const { return client_id_; }

    template <class... Args>
    void log(const char* module, spdlog::level::level_enum level, fmt::format_string<Args...> format,
             Args&&... args) const
    {
        write(module, level, format, std::forward<Args>(args)...);
    }

private:
    net_log();

    std::string client_id_;
};

} // namespace vq_p2p

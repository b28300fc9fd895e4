// What both generations' log holders share: the logger and its console sink, each swapped
// atomically (so a call racing a release either logs or does nothing), the level and
// console switches, the write of one line under a module name, and the making of the
// sinks a start puts behind a new logger (a console sink plus, with a file name, a
// rotating file). Each generation's holder derives from it and makes its own logger.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "core/common/module_logger.h"

namespace vq_p2p {

class log_holder {
public:
    std::shared_ptr<spdlog::logger> logger() const { return std::atomic_load(&logger_); }

    // "trace", "debug", "info", "warn", "error" exactly; anything else changes nothing.
    void set_level(const std::string& text);
    // Console output on (info) or off.
    void enable_console(bool on);

    template <class... Args>
    void write(const char* module, spdlog::level::level_enum level, fmt::format_string<Args...> format,
               Args&&... args) const
    {
        const std::shared_ptr<spdlog::logger> l = logger();
        if (!l || !l->should_log(level))
            return;
        try {
            log_module(*l, module, level, fmt::format(format, std::forward<Args>(args)...));
        } catch (const std::exception& e) {
            report_log_write_error(e.what());
        }
    }

    log_holder(const log_holder&) = delete;
    log_holder& operator=(const log_holder&) = delete;

protected:
    log_holder() = default;
    ~log_holder() = default;

    // The sinks of a new logger; a logging-library error leaves those made so far and is
    // kept in `error` as "error: init spdlog failed:...".
    struct start_sinks {
        std::vector<spdlog::sink_ptr> sinks;
        std::shared_ptr<spdlog::sinks::sink> console;
        std::string error;
    };
    static start_sinks make_sinks(const std::string& file_name, std::size_t file_size, std::size_t file_count);

    // Puts the new logger and console sink in place, then reports a start error through the
    // new logger under `module`, or on standard output when there is none.
    void install(std::shared_ptr<spdlog::logger> made, std::shared_ptr<spdlog::sinks::sink> console,
                 const char* module, const std::string& error);

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::sink> console_sink_;
};

} // namespace vq_p2p

/*
 * Builds the sinks for a new logger, swaps logger and console sink in, and adjusts their levels
 * later. A start calls make_sinks first and passes the console sink and any error on to install.
 * Readers take their own shared_ptr copy, so a swap cannot destroy an object in use.
 */
#include "core/common/log_holder.h"

#include <cstdio>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vq_p2p {

void log_holder::set_level(const std::string& text)
{
    spdlog::level::level_enum level;
    const std::shared_ptr<spdlog::logger> l = logger();
    if (l && parse_log_level(text, &level))
        l->set_level(level);
}

void log_holder::enable_console(bool on)
{
    const std::shared_ptr<spdlog::sinks::sink> console = std::atomic_load(&console_sink_);
    // The sink's level filters after the logger's own: with the logger at debug, a debug line
    // still skips the console, which starts at info.
    if (console)
        console->set_level(on ? spdlog::level::info : spdlog::level::off);
}

log_holder::start_sinks log_holder::make_sinks(const std::string& file_name, std::size_t file_size,
                                               std::size_t file_count)
{
    start_sinks made;
    try {
        made.console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        made.sinks.push_back(made.console);
        if (!file_name.empty())
            made.sinks.push_back(
                std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file_name, file_size, file_count));
    } catch (const std::exception& e) {
        // A log file that cannot be opened lands here with the console sink already in the list,
        // so logging can go on without the file.
        made.error = fmt::format("error: init spdlog failed:{}\n", e.what());
    }
    return made;
}

void log_holder::install(std::shared_ptr<spdlog::logger> made, std::shared_ptr<spdlog::sinks::sink> console,
                         const char* module, const std::string& error)
{
    std::atomic_store(&console_sink_, std::move(console));
    // Copied, not moved, since the error report below still needs it.
    std::atomic_store(&logger_, made);
    if (error.empty())
        return;
    if (made) {
        log_module(*made, module, spdlog::level::err, error);
    } else {
        std::fputs(error.c_str(), stdout);
        std::fflush(stdout);
    }
}

} // namespace vq_p2p

// Lines whose name field carries a module name given with each log call, in place of the
// logger's own name: "[date time.ms] [module] [level] text" (spdlog's default pattern).
// The name travels at the head of the message, behind a mark, and the formatter of every
// sink moves it into the name field; so it works alike for the synchronous loggers and
// for the asynchronous one, whose worker formats the lines later.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

namespace vq_p2p {

class module_formatter : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    spdlog::pattern_formatter inner_;
};

// Writes `text` as it is (it is never read as a format) under `module`.
void log_module(spdlog::logger& logger, const char* module, spdlog::level::level_enum level,
                spdlog::string_view_t text);

// Gives a logger the module formatter and the write-error report of the library.
void prepare_module_logger(spdlog::logger& logger);

// A failed write is reported on standard output and the caller goes on.
void report_log_write_error(const std::string& what);

// Level names of the configuration, matched exactly: "trace" 0 … "error" 4; false for any
// other text.
bool parse_log_level(const std::string& text, spdlog::level::level_enum* level);

} // namespace vq_p2p

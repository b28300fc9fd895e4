/*
 * Carries a module name through spdlog inside the message text. log_module wraps the name in two
 * marks ahead of the text, and module_formatter takes it out again when a sink formats the line.
 * This works only for loggers that went through prepare_module_logger; other formatters would
 * print the marks.
 */
#include "core/common/module_logger.h"

namespace vq_p2p {
namespace {

// Module names never hold this byte; a message that begins with it carries its module.
constexpr char kMark = '\x1f';

} // namespace

void module_formatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest)
{
    const spdlog::string_view_t payload = msg.payload;
    if (payload.size() >= 2 && payload[0] == kMark) {
        // For mark, "net", mark, "hi" (7 bytes) end is 3: the name is the 3 bytes from offset 1,
        // the text the 2 bytes from offset 5. Without a second mark the line is formatted
        // unchanged.
        const std::size_t end = std::string_view(payload.data() + 1, payload.size() - 1).find(kMark);
        if (end != std::string_view::npos) {
            // The message is const, so a copy gets the new views; they point into the original
            // payload, which outlives this call.
            spdlog::details::log_msg moved = msg;
            moved.logger_name = spdlog::string_view_t(payload.data() + 1, end);
            moved.payload = spdlog::string_view_t(payload.data() + end + 2, payload.size() - end - 2);
            inner_.format(moved, dest);
            return;
        }
    }
    inner_.format(msg, dest);
}

std::unique_ptr<spdlog::formatter> module_formatter::clone() const
{
    // spdlog clones the formatter for each further sink; a fresh one is equal, as no pattern is
    // customised.
    return std::make_unique<module_formatter>();
}

void log_module(spdlog::logger& logger, const char* module, spdlog::level::level_enum level,
                spdlog::string_view_t text)
{
    if (!logger.should_log(level))
        return;
    std::string line;
    line.reserve(text.size() + 16);
    line.push_back(kMark);
    line.append(module ? module : "");
    line.push_back(kMark);
    line.append(text.data(), text.size());
    // The string view overload logs without formatting, so braces in the text stay as they are.
    logger.log(level, spdlog::string_view_t(line));
}

void prepare_module_logger(spdlog::logger& logger)
{
    logger.set_formatter(std::make_unique<module_formatter>());
    logger.set_error_handler([](const std::string& what) { report_log_write_error(what); });
}

void report_log_write_error(const std::string& what)
{
    std::printf("error: write spdlog failed:%s\n", what.c_str());
    std::fflush(stdout);
}

bool parse_log_level(const std::string& text, spdlog::level::level_enum* level)
{
    static const struct {
        const char* name;
        spdlog::level::level_enum level;
    } kLevels[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"error", spdlog::level::err},
    };
    for (const auto& entry : kLevels) {
        if (text == entry.name) {
            *level = entry.level;
            return true;
        }
    }
    // The caller's level is left unwritten here.
    return false;
}

} // namespace vq_p2p

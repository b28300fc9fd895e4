#include "v0/common/net_log.h"

#include <cstdio>
#include <vector>

#include <openssl/rand.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vq_p2p {
namespace {

constexpr std::size_t kFileSize = 20971520;
constexpr std::size_t kFileCount = 3;
constexpr std::size_t kClientIdBytes = 32;

std::string make_client_id()
{
    unsigned char bytes[kClientIdBytes] = {};
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        return std::string();
    static const char kHex[] = "0123456789ABCDEF";
    std::string id;
    id.reserve(2 * kClientIdBytes);
    for (unsigned char b : bytes) {
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 0x0f]);
    }
    return id;
}

} // namespace

net_log& net_log::instance()
{
    static net_log s_log;
    return s_log;
}

net_log::net_log() : client_id_(make_client_id()) {}

void net_log::start(const std::string& file_name)
{
    std::vector<spdlog::sink_ptr> sinks;
    std::shared_ptr<spdlog::sinks::sink> console;
    std::string error;
    try {
        console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        sinks.push_back(console);
        if (!file_name.empty())
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file_name, kFileSize, kFileCount));
    } catch (const std::exception& e) {
        error = fmt::format("error: init spdlog failed:{}\n", e.what());
    }
    std::shared_ptr<spdlog::logger> made;
    if (!sinks.empty()) {
        made = std::make_shared<spdlog::logger>("p2pv0", sinks.begin(), sinks.end());
        prepare_module_logger(*made);
    }
    std::atomic_store(&console_sink_, console);
    std::atomic_store(&logger_, made);
    if (!error.empty()) {
        if (made) {
            log_module(*made, "p2pv0", spdlog::level::err, error);
        } else {
            std::fputs(error.c_str(), stdout);
            std::fflush(stdout);
        }
    }
}

void net_log::release()
{
    const std::shared_ptr<spdlog::logger> old = std::atomic_exchange(&logger_, std::shared_ptr<spdlog::logger>());
    std::atomic_store(&console_sink_, std::shared_ptr<spdlog::sinks::sink>());
    if (old)
        old->flush();
}

void net_log::set_level(const std::string& text)
{
    spdlog::level::level_enum level;
    const std::shared_ptr<spdlog::logger> l = logger();
    if (l && parse_log_level(text, &level))
        l->set_level(level);
}

void net_log::enable_console(bool on)
{
    const std::shared_ptr<spdlog::sinks::sink> console = std::atomic_load(&console_sink_);
    if (console)
        console->set_level(on ? spdlog::level::info : spdlog::level::off);
}

} // namespace vq_p2p

/*
 * Builds the process's one logger and its random client id. start makes the sinks, wraps them in a
 * logger and installs both; release takes them out again.
 */
#include "v0/common/net_log.h"

#include <openssl/rand.h>

namespace vq_p2p {
namespace {

constexpr std::size_t kFileSize = 20971520;
constexpr std::size_t kFileCount = 3;
constexpr std::size_t kClientIdBytes = 32;

std::string make_client_id()
{
    unsigned char bytes[kClientIdBytes] = {};
    // If the random source fails, the id is empty; otherwise it has 64 hex digits.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        return std::string();
    static const char kHex[] = "0123456789ABCDEF";
    std::string id;
    id.reserve(2 * kClientIdBytes);
    for (unsigned char b : bytes) {
        // High half first, so 0x3F becomes "3F".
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
    start_sinks made_sinks = make_sinks(file_name, kFileSize, kFileCount);
    std::shared_ptr<spdlog::logger> made;
    // With no sink the logger stays null, and install still receives the error text.
    if (!made_sinks.sinks.empty()) {
        made = std::make_shared<spdlog::logger>("p2pv0", made_sinks.sinks.begin(), made_sinks.sinks.end());
        prepare_module_logger(*made);
    }
    install(std::move(made), std::move(made_sinks.console), "p2pv0", made_sinks.error);
}

void net_log::release()
{
    // Holding the old logger keeps it alive for the flush after new calls have stopped finding it.
    const std::shared_ptr<spdlog::logger> old = std::atomic_exchange(&logger_, std::shared_ptr<spdlog::logger>());
    std::atomic_store(&console_sink_, std::shared_ptr<spdlog::sinks::sink>());
    if (old)
        old->flush();
}

} // namespace vq_p2p

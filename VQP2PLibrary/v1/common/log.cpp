#include "v1/common/log.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/spdlog.h>

namespace vq_p2p_v1 {
namespace {

constexpr const char* kLoggerName = "p2pv1";
constexpr std::size_t kQueueSize = 2048;
constexpr std::uint64_t kMiB = 1048576;
constexpr long long kDefaultSizeMib = 20;
constexpr long long kLargestSizeMib = 2047;

// A call that took the logger just before a release finishes within this time.
constexpr auto kReleaseWait = std::chrono::seconds(1);

} // namespace

log& log::instance()
{
    static log s_log;
    return s_log;
}

log::~log()
{
    // At exit the log registry may already be gone: only write what is queued.
    std::shared_ptr<spdlog::logger> old =
        std::atomic_exchange(&logger_, std::shared_ptr<spdlog::logger>());
    if (old)
        old->flush();
    old.reset();
    thread_pool_.reset();
}

std::uint64_t log::file_size_bytes(long long size_mib)
{
    if (size_mib < 1 || size_mib > kLargestSizeMib)
        size_mib = kDefaultSizeMib;
    return static_cast<std::uint64_t>(size_mib) * kMiB;
}

void log::start(const std::string& file_name, long long size_mib, int file_count)
{
    release();
    const std::size_t count = file_count < 0 ? 0 : static_cast<std::size_t>(file_count);
    start_sinks made_sinks = make_sinks(file_name, static_cast<std::size_t>(file_size_bytes(size_mib)), count);
    std::vector<spdlog::sink_ptr>& sinks = made_sinks.sinks;
    std::string& error = made_sinks.error;
    std::shared_ptr<spdlog::logger> made;
    if (!sinks.empty()) {
        try {
            auto pool = std::make_shared<spdlog::details::thread_pool>(kQueueSize, 1);
            made = std::make_shared<spdlog::async_logger>(kLoggerName, sinks.begin(), sinks.end(), pool,
                                                                 spdlog::async_overflow_policy::block);
            spdlog::drop(kLoggerName);
            spdlog::initialize_logger(made);
            vq_p2p::prepare_module_logger(*made);
            made->flush_on(spdlog::level::info);
            thread_pool_ = pool;
        } catch (const std::exception& e) {
            made.reset();
            error = fmt::format("error: init spdlog failed:{}\n", e.what());
        }
    }
    install(std::move(made), std::move(made_sinks.console), kModuleNone, error);
}

void log::release()
{
    std::shared_ptr<spdlog::logger> old =
        std::atomic_exchange(&logger_, std::shared_ptr<spdlog::logger>());
    std::atomic_store(&console_sink_, std::shared_ptr<spdlog::sinks::sink>());
    if (old) {
        spdlog::drop(kLoggerName);
        // Calls that took the logger before the exchange still finish their line; lines
        // queued for the worker each hold the logger too, and are written below.
        const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
        while (old.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        old->flush();
        old.reset();
    }
    // Ending the pool writes what is queued and joins the worker thread.
    thread_pool_.reset();
}

} // namespace vq_p2p_v1

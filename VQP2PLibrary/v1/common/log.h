// The second generation's log holder: asynchronous logger "p2pv1" over a console sink
// and, with a file name, a rotating file, written by one worker thread with a queue of
// 2048 lines that blocks writers when full. Until started, and after release, log calls
// do nothing; the logger pointer is swapped atomically.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/details/thread_pool.h>

#include "core/common/log_holder.h"

namespace vq_p2p_v1 {

// Module names of second-generation lines.
inline constexpr const char* kModuleNone = "sdk-none";
inline constexpr const char* kModuleNet = "sdk-net ";
inline constexpr const char* kModuleP2p = "sdk-p2p ";
inline constexpr const char* kModulePtcp = "sdk-ptcp";
inline constexpr const char* kModuleImportant = "important";

class log : public vq_p2p::log_holder {
public:
    static log& instance();

    // File size in MiB, computed in 64 bits; sizes outside 1–2047 MiB give 20 MiB.
    static std::uint64_t file_size_bytes(long long size_mib);

    void start(const std::string& file_name, long long size_mib, int file_count);
    void release();

private:
    log() = default;
    ~log();

    std::shared_ptr<spdlog::details::thread_pool> thread_pool_;
};

} // namespace vq_p2p_v1

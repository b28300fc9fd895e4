#include "p2p_library_fixture.h"

#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"
#include "v1/common/io_context_pool.h"
#include "v1/common/log.h"

namespace {

// A log line without its times, so that a line a timer writes again and again reads the
// same each time.
std::string WithoutTimes(const std::string& line)
{
    static const std::regex times(R"(^\[[^\]]*\] |\d\d:\d\d:\d\d\])");
    return std::regex_replace(line, times, "");
}

// The last lines of a library log, printed when a case failed: its folder goes with the
// case, and a failure seen once under load must still be readable afterwards. A line that
// repeats many times (a retry or a heartbeat that runs for the whole case) is counted
// instead of printed, so that it cannot push the lines of the failure out of the tail.
void PrintLogTail(const std::string& path, std::size_t lines)
{
    constexpr std::size_t kRepeating = 20;
    std::ifstream in(path);
    if (!in)
        return;
    std::vector<std::string> all;
    std::map<std::string, std::size_t> seen;
    for (std::string line; std::getline(in, line);) {
        ++seen[WithoutTimes(line)];
        all.push_back(std::move(line));
    }
    std::deque<std::string> tail;
    for (const std::string& line : all) {
        if (seen[WithoutTimes(line)] > kRepeating)
            continue;
        tail.push_back(line);
        if (tail.size() > lines)
            tail.pop_front();
    }
    for (const auto& [text, count] : seen)
        if (count > kRepeating)
            std::cerr << "---- " << count << " times in " << path << ": " << text << "\n";
    std::cerr << "---- last " << tail.size() << " other lines of " << path << "\n";
    for (const std::string& line : tail)
        std::cerr << line << "\n";
}

} // namespace

void P2PLibraryFixture::SetUp()
{
    dir_ = std::make_unique<vqtest::TempDir>();
    vq_p2p::net_log::instance().start(v0_log_path());
    vq_p2p::net_log::instance().enable_console(false);
    vq_p2p::timeout_log::instance().set_tick_interval(tick_);
    ASSERT_EQ(vq_p2p::timeout_log::instance().start(timeout_log_path()), 0);
    vq_p2p::net_log::instance().set_level("info");
    ASSERT_EQ(vq_p2p::io_service_pool::instance(std::thread::hardware_concurrency()).start(), 0);
    vq_p2p_v1::log::instance().start(v1_log_path(), 20, 3);
    vq_p2p_v1::log::instance().enable_console(false);
    vq_p2p_v1::log::instance().set_level("info");
    ASSERT_EQ(vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().start(), 0);
}

void P2PLibraryFixture::TearDown()
{
    vq_p2p::io_service_pool::instance().stop();
    vq_p2p::timeout_log::instance().stop();
    vq_p2p::timeout_log::instance().set_tick_interval(std::chrono::milliseconds(500));
    vq_p2p::net_log::instance().release();
    vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().stop();
    vq_p2p_v1::log::instance().release();
    if (HasFailure() && dir_) {
        PrintLogTail(v0_log_path(), 150);
        PrintLogTail(v1_log_path(), 300);
    }
    dir_.reset();
}

// The second generation's port mapping against lighttpd itself, in the simulated world of
// the path tests (namespace, router, relay, STUN servers, device; root needed): one case a
// process, chosen with --gtest_filter.
//   Requests.OverTheRelay / Requests.OverThePunch: 1,000 short HTTP/1.1 requests (a 1 KiB
//     file) on one kept connection through the mapped port over an established path, and
//     the same requests straight to lighttpd in the same run; prints the ratio of the time
//     per request.
//   Memory.OneGiBReadAt2MiBPerSecond: a 1 GiB file over the relay read by the throttled
//     reader (tools/slow_http_get.py) at 2 MiB/s, about nine minutes; prints this process's
//     peak resident memory over its level before the transfer.
// Not run by CI.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "p2p_test_util.h"
#include "recording_client_net.h"
#include "v1/session/session_p2p.h"
#include "v1_path_world.h"

namespace {

using namespace std::chrono_literals;
using vq_p2p_v1::session_p2p;

constexpr int kRequests = 1000;

// Resident memory of this process in KiB ("VmRSS" or "VmHWM").
long StatusKib(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, want.size(), want) == 0)
            return std::stol(line.substr(want.size()));
    return -1;
}

// `count` GETs of `path` on one kept connection to 127.0.0.1:`port`; seconds taken, or a
// negative number when an answer was short or not a 200.
double KeptRequests(int port, const std::string& path, int count)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    const std::string get = "GET " + path + " HTTP/1.1\r\nHost: device\r\n\r\n";
    std::string in;
    char buf[65536];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size()))
            break;
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                close(fd);
                return -1;
            }
            in.append(buf, static_cast<std::size_t>(n));
        }
        const std::string head = in.substr(0, end);
        const std::size_t at = head.find("Content-Length:");
        if (head.compare(0, 12, "HTTP/1.1 200") != 0 || at == std::string::npos) {
            close(fd);
            return -1;
        }
        const std::size_t length = std::stoul(head.substr(at + 15));
        while (in.size() < end + 4 + length) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                close(fd);
                return -1;
            }
            in.append(buf, static_cast<std::size_t>(n));
        }
        in.erase(0, end + 4 + length);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    return seconds;
}

class SessionMapBench : public V1PathWorld {
protected:
    void SetUp() override
    {
        sim_lifetime_s = 1200; // the 1 GiB read takes about nine minutes
        SetUpWorld([this] {
            web_ = std::make_unique<p2ptest::LighttpdFixture>(1024);
            return web_->ok() ? "127.0.0.1:" + std::to_string(web_->port()) : std::string();
        });
        if (IsSkipped() || HasFatalFailure())
            return;
        session_ = std::make_shared<session_p2p>(p2ptest::V1Loop(), p2ptest::kWorldDid, nullptr);
        ASSERT_EQ(session_->start_outside(Json::Value()), 0);
        ASSERT_EQ(session_->start_connect(nullptr), 0);
    }
    void TearDown() override
    {
        if (session_)
            session_->stop_outside();
        session_.reset();
        TearDownWorld();
        web_.reset();
    }
    int Map()
    {
        local_port_ = p2ptest::FreeTcpPort();
        const std::string json = "{\"protocol\":\"http\",\"local_port\":" + std::to_string(local_port_) + "}";
        return session_->start_port_mapping(json.c_str());
    }
    void CompareRequests(const char* path_name)
    {
        // A first request settles the path (the connection's binding) outside the timing.
        ASSERT_GT(KeptRequests(local_port_, "/big.bin", 1), 0);
        const double direct = KeptRequests(web_->port(), "/big.bin", kRequests);
        const double mapped = KeptRequests(local_port_, "/big.bin", kRequests);
        ASSERT_GT(direct, 0);
        ASSERT_GT(mapped, 0);
        std::printf("%d requests of 1 KiB: lighttpd %.1f us/request, through the %s %.1f us/request\n", kRequests,
                    direct * 1e6 / kRequests, path_name, mapped * 1e6 / kRequests);
        std::printf("time per request through the %s / straight to lighttpd: %.2f\n", path_name, mapped / direct);
    }

    std::unique_ptr<p2ptest::LighttpdFixture> web_;
    std::shared_ptr<session_p2p> session_;
    int local_port_ = 0;
};

TEST_F(SessionMapBench, RequestsOverTheRelay)
{
    ASSERT_TRUE(Script("/iot/p2p/relay", RelayReply("relay-uuid-b", "rbZ")));
    ASSERT_EQ(Map(), 0);
    CompareRequests("relay");
}

TEST_F(SessionMapBench, RequestsOverThePunch)
{
    ASSERT_TRUE(Script("/iot/p2p/punch", PunchReply("punch-uuid-b")));
    ASSERT_EQ(Map(), 0);
    CompareRequests("punch");
}

TEST_F(SessionMapBench, OneGiBReadAt2MiBPerSecond)
{
    constexpr std::uint64_t kSize = 1ull << 30, kRate = 2ull << 20;
    // Zeros in a sparse file: what is measured is the memory on the way, not the disk.
    std::filesystem::resize_file([&] {
        std::ofstream(web_->file("huge.bin")).close();
        return web_->file("huge.bin");
    }(), kSize);
    ASSERT_TRUE(Script("/iot/p2p/relay", RelayReply("relay-uuid-m", "rmZ")));
    ASSERT_EQ(Map(), 0);
    const long before = StatusKib("VmRSS");
    std::atomic<bool> done{false};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), StatusKib("VmRSS"));
            std::this_thread::sleep_for(200ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string cmd = "/usr/bin/python3 " + std::string(VQ_P2P_TOOLS_DIR) + "/slow_http_get.py " +
                            std::to_string(local_port_) + " /huge.bin " + std::to_string(kRate) + " 900";
    const int rc = std::system(cmd.c_str());
    done = true;
    sampler.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(rc, 0);
    std::printf("1 GiB over the relay at 2 MiB/s in %.0f s: resident memory %ld KiB before, peak %ld KiB "
                "(+%ld KiB), VmHWM %ld KiB\n",
                seconds, before, peak.load(), peak.load() - before, StatusKib("VmHWM"));
}

} // namespace

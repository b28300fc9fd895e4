// The mapped port's connections end to end with the real managers in the simulated world of
// v1_path_world.h, the device's service a web server whose answers the case shapes
// (tools/shaped_http_service.py, HTTP/1.0): requests whose sending ends while their path is
// on its way or their device is slow, readers slower than the device, a slow reader at the
// mapping's bound and a program churning connections beside a client. One path of each
// case runs in the default program, the other in the slow one; one case per process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p_test_util.h"
#include "support/app_connection.h"
#include "support/child_process.h"
#include "v1/session/local_tcp_client.h"
#include "v1/session/local_tcp_server.h"
#include "v1/session/session_p2p.h"
#include "v1_session_world.h"

namespace {

using namespace std::chrono_literals;
using namespace vq_p2p_v1;

constexpr std::size_t kAnswerSize = 2u << 20;
constexpr std::size_t kBigSize = 16u << 20;

struct PathChoice {
    const char* name;
    bool relay;
};
void PrintTo(const PathChoice& c, std::ostream* os)
{
    *os << c.name;
}

class MappedPortE2ETest : public V1SessionWorld, public ::testing::WithParamInterface<PathChoice> {
protected:
    void SetUp() override
    {
        SetUpWorld([this] {
            for (const auto& [name, size, seed] : {std::make_tuple("answer.bin", kAnswerSize, 21u),
                                                   std::make_tuple("big.bin", kBigSize, 23u),
                                                   std::make_tuple("small.bin", std::size_t(64u << 10), 25u)}) {
                std::ofstream out(dir_.file(name), std::ios::binary);
                const std::string bytes = p2ptest::Pattern(size, seed);
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
            service_ = std::make_unique<vq_p2p_test::child_process>(std::vector<std::string>{
                "/usr/bin/python3", std::string(VQ_P2P_TOOLS_DIR) + "/shaped_http_service.py", dir_.path(),
                "--lifetime", std::to_string(sim_lifetime_s)});
            std::string line;
            if (!service_->read_line(line, vq_p2p_test::kFirstLineMs) || std::atoi(line.c_str()) <= 0)
                return std::string();
            service_port_ = std::atoi(line.c_str());
            return "127.0.0.1:" + line;
        });
        if (IsSkipped() || HasFatalFailure())
            return;
        // The service closes after each answer, and the device ends the stream with it.
        ASSERT_TRUE(device_->set("close_after_service", "true"));
        StartSession();
    }
    void TearDown() override
    {
        TearDownSessionWorld();
        service_.reset();
    }

    // The path the case's parameter names answers its calls (`delay_s` late); the other
    // call stays unanswered.
    void ScriptThePath(double delay_s = 0)
    {
        Json::Value reply;
        reply["ret"] = "ok";
        reply["delay"] = delay_s;
        reply["body"] = GetParam().relay ? RelayReply("relay-uuid-m", "rMZ") : PunchReply("punch-uuid-m");
        Json::Value replies(Json::arrayValue);
        replies.append(reply);
        ASSERT_TRUE(router_->Script(GetParam().relay ? "/iot/p2p/relay" : "/iot/p2p/punch", replies));
    }
    // The mapping, with the local server's members set on the io thread once it exists.
    void Map(const std::function<void(local_tcp_server&)>& members = {})
    {
        local_port_ = p2ptest::FreeTcpPort();
        const std::string json = "{\"protocol\":\"http\",\"local_port\":" + std::to_string(local_port_) + "}";
        ASSERT_EQ(session_->start_port_mapping(json.c_str()), 0);
        if (members)
            p2ptest::V1Loop().sync_post([&] { members(*session_->local_server()); });
    }
    // The service's own answer to `path`, fetched straight (its "Date:" line left out).
    std::string Direct(const std::string& path)
    {
        return p2ptest::HalfClosedHttp10Get(service_port_, path, 0ms, 60s);
    }
    std::size_t Tasks()
    {
        std::size_t n = 0;
        p2ptest::V1Loop().sync_post([&] { n = session_->all_tasks().size(); });
        return n;
    }
    // A live connection of the mapping whose request line (upper-cased) is `line`.
    bool Serving(const std::string& line)
    {
        bool found = false;
        p2ptest::V1Loop().sync_post([&] {
            for (const auto& kv : session_->all_tasks()) {
                const auto c = std::dynamic_pointer_cast<local_tcp_client>(kv.second.client);
                found = found || (c && c->running() && c->control_text() == line);
            }
        });
        return found;
    }

    vqtest::TempDir dir_;
    std::unique_ptr<vq_p2p_test::child_process> service_;
    int service_port_ = 0;
    int local_port_ = 0;
};

// A connection to the mapped port that has sent `request`.
std::unique_ptr<p2ptest::App> Ask(int port, const std::string& request)
{
    auto app = std::make_unique<p2ptest::App>(port);
    EXPECT_TRUE(app->ok() && app->Write(request));
    return app;
}

std::string Get(const std::string& path)
{
    return "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
}

// The body after an answer's head ("" without one).
std::string Body(const std::string& answer)
{
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

using RelayCalledLate = MappedPortE2ETest;

// Two applications ask and end their sending at once while the router answers every relay
// call three and a half seconds late: each waits for its relay session (the first one the
// mapping's, the other the session called after it) and gets the whole answer.
TEST_P(RelayCalledLate, HalfClosedRequestsWaitForTheirRelaySessions)
{
    ScriptThePath(3.5);
    Map();
    const std::string direct = Direct("/small.bin");
    ASSERT_GT(direct.size(), 64u << 10);
    std::vector<std::future<std::string>> gets;
    for (int i = 0; i < 2; ++i)
        gets.push_back(std::async(std::launch::async,
                                  [this] { return p2ptest::HalfClosedHttp10Get(local_port_, "/small.bin", 0ms, 60s); }));
    for (auto& g : gets)
        EXPECT_TRUE(g.get() == direct) << "the whole answer";
}

#ifndef VQ_SESSION_E2E_SLOW
INSTANTIATE_TEST_SUITE_P(Path, RelayCalledLate, ::testing::Values(PathChoice{"Relay", true}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

using SlowDevice = MappedPortE2ETest;

// The device answers three and a half seconds after the application ended its sending: the
// answer arrives whole, and the device's close after it ends the connection.
TEST_P(SlowDevice, IsHeardAfterTheHalfClose)
{
    ScriptThePath();
    Map();
    const std::string direct = Direct("/small.bin");
    const std::string mapped = p2ptest::HalfClosedHttp10Get(local_port_, "/after/3500/small.bin", 0ms, 60s);
    EXPECT_EQ(mapped.size(), direct.size()) << mapped.substr(0, 200);
    EXPECT_TRUE(mapped == direct);
}

// After its half-close the application reads nothing for seven seconds, then reads the
// answer: meanwhile the connection's queue is at its mark and the path holds the device
// back, which is not the device's silence.
TEST_P(SlowDevice, HeldBackByAHalfClosedReaderIsNotSilence)
{
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ScriptThePath();
    Map([](local_tcp_server& server) { server.client_delay_stop_time = 500ms; });
    auto app = Ask(local_port_, Get("/answer.bin"));
    ASSERT_TRUE(app->ShutWrite());
    p2ptest::PacedReader reader(app->fd(), 64u << 10, 20ms, 7s);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return reader.Ended(); }, 120s));
    const std::string body = Body(reader.Bytes());
    EXPECT_EQ(body.size(), kAnswerSize);
    EXPECT_TRUE(body == p2ptest::Pattern(kAnswerSize, 21u)) << "every byte, in order";
}

// The device ends its stream right after its answer (as in every case here) while the
// application reads at about 400 kB/s: what the path read reaches the application for as
// long as it keeps reading, well past the drain's limit (shortened to half a second).
TEST_P(SlowDevice, ClosingBeforeASlowReaderLosesNothing)
{
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ScriptThePath();
    Map([](local_tcp_server& server) { server.client_delay_stop_time = 500ms; });
    auto app = Ask(local_port_, Get("/answer.bin"));
    p2ptest::PacedReader reader(app->fd(), 8u << 10, 20ms);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return reader.Ended(); }, 120s));
    const std::string body = Body(reader.Bytes());
    EXPECT_EQ(body.size(), kAnswerSize);
    EXPECT_TRUE(body == p2ptest::Pattern(kAnswerSize, 21u)) << "every byte, in order";
    EXPECT_GE(device_->stats()["closed_after_service"].asInt(), 1) << "the device closed first";
}

#ifdef VQ_SESSION_E2E_SLOW
INSTANTIATE_TEST_SUITE_P(Path, SlowDevice, ::testing::Values(PathChoice{"Punch", false}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Path, SlowDevice, ::testing::Values(PathChoice{"Relay", true}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

using AtTheBound = MappedPortE2ETest;

// The mapping's bound (3) taken by a reader of a large file at about 2.5 kB/s (its receive
// window opens only after many reads, so the library's side sees neither an
// acknowledgement nor room for a write for seconds at a time), a client that
// sends a byte of its request's head every 300 ms and one that went quiet after its request
// line. Newcomers that go quiet after their request line come every half an idle time
// (1 s) for several idle times: the first takes the quiet one's place, each later one
// takes the place of a newcomer quiet for the idle time or is refused, and the reader keeps
// its place throughout, its bytes the file's.
TEST_P(AtTheBound, ASlowReaderKeepsItsPlace)
{
    const std::string quiet_request = "GET /big.bin HTTP/1.0\r\n";
    // Kernel buffers of a real path's size: the reader's bytes wait in the library's queue,
    // where only the reader's reads move them.
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ScriptThePath();
    Map([](local_tcp_server& server) {
        server.max_connections = 3;
        server.idle_displace_after = 1s;
    });
    // The reader's request line names it among the connections.
    auto reader_app = Ask(local_port_, Get("/big.bin?reader"));
    p2ptest::PacedReader reader(reader_app->fd(), 256, 100ms);
    auto chatty = Ask(local_port_, quiet_request);
    auto quiet = Ask(local_port_, quiet_request);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Tasks() == 3; }, 30s));
    p2ptest::PacedLoop chatter(300ms, [&] { chatty->Write("X"); });
    // Being quiet beyond the idle time is the case's stimulus.
    std::this_thread::sleep_for(2500ms);
    std::vector<std::unique_ptr<p2ptest::App>> newcomers;
    newcomers.push_back(Ask(local_port_, quiet_request));
    EXPECT_TRUE(quiet->WaitEof(10s)) << "the first newcomer takes the quiet one's place";
    for (int i = 0; i < 8; ++i) {
        // Newcomers every half an idle time: the pace of the case.
        std::this_thread::sleep_for(500ms);
        newcomers.push_back(Ask(local_port_, quiet_request));
        EXPECT_TRUE(Serving("GET /BIG.BIN?READER HTTP/1.0")) << "newcomer " << i;
    }
    EXPECT_LE(Tasks(), 3u) << "the bound holds";
    EXPECT_TRUE(Serving("GET /BIG.BIN?READER HTTP/1.0"));
    const std::string body = Body(reader.Bytes());
    EXPECT_GT(body.size(), 1000u) << "the reader read on";
    EXPECT_TRUE(body == p2ptest::Pattern(kBigSize, 23u).substr(0, body.size())) << "nothing lost or reordered";
}

// A program connects, sends "x" and closes, a hundred times a second: its connections wait
// for the device's answer (the service waits for the rest of the request) and fill the
// bound (8); a client beside them is served every time.
TEST_P(AtTheBound, AProgramClosingItsConnectionsLeavesRoomForAClient)
{
    ScriptThePath();
    Map([](local_tcp_server& server) { server.max_connections = 8; });
    std::atomic<int> churned{0};
    p2ptest::PacedLoop churn(10ms, [&] {
        p2ptest::App a(local_port_);
        a.Write("x");
        a.Close();
        ++churned;
    });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Tasks() >= 8 && churned > 100; }, 30s));
    const std::string small = Body(Direct("/small.bin"));
    int served = 0;
    for (int i = 0; i < 5; ++i) {
        auto client = Ask(local_port_, Get("/small.bin"));
        std::string got;
        client->Read(SIZE_MAX, got, 60s);
        served += Body(got) == small ? 1 : 0;
    }
    RecordProperty("churned", std::to_string(churned.load()));
    EXPECT_EQ(served, 5);
}

#ifdef VQ_SESSION_E2E_SLOW
INSTANTIATE_TEST_SUITE_P(Path, AtTheBound, ::testing::Values(PathChoice{"Relay", true}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Path, AtTheBound, ::testing::Values(PathChoice{"Punch", false}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

} // namespace

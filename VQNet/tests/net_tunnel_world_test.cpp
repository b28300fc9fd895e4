// The tunnel adapter over the real peer-to-peer library in the simulated world of the
// path tests (v1_path_world.h: the rendezvous manager against the simulated router, relay,
// STUN servers and device, in a namespace of the case's own; root, else skipped). The
// device bridges "media" to the simulated recorder's binary port, "http" to its HTTP side
// and "65000" to ports of its own host, where a small service answers the media-port
// query. A device connection logs in to the recorder through the mapped port (SRP-6, mode
// 4), and a live preview delivers ffmpeg's own packets. A program of its own maps through
// the process-wide adapter and returns from main with the mapping left running. One case
// per process.
#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "agent/library_state.h"
#include "dev_stream_fixture.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "preview_frame_log.h"
#include "py_peer.h"
#include "simrec_process.h"
#include "support/child_process.h"
#include "v1/common/log.h"
#include "v1_path_world.h"
#include "vq_common/vq_net_log.h"
#include "vq_preview/DevPreview.h"
#include "vq_tunnel/Singleton.h"
#include "vq_tunnel/VQP2PTunnel.h"

namespace {

using namespace std::chrono_literals;
using vqnet::CVQP2PTunnel;
using vqnet::VQP2PTunnelParamV1;
using vqnet::VQP2PTunnelResult;
using vqnettest::DevSources;

constexpr const char* kPunchPath = "/iot/p2p/punch";
// Device protocol bits: http 1, media 4, "65000" 128.
constexpr int kDeviceProtocols = 1 | 4 | 128;

// The reports of one caller, in order.
struct Reports {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<unsigned, VQP2PTunnelResult>> results;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> events;

    static void OnResult(unsigned port, const void* record)
    {
        const auto* r = static_cast<const VQP2PTunnelResult*>(record);
        auto* self = reinterpret_cast<Reports*>(static_cast<std::uintptr_t>(r->user_data));
        std::lock_guard<std::mutex> lock(self->mutex);
        self->results.emplace_back(port, *r);
        self->cv.notify_all();
    }
    static void OnEvent(unsigned, const void* record)
    {
        const auto* e = static_cast<const vqnet::VQP2PTunnelEvent*>(record);
        const std::shared_ptr<void> owner = e->owner.lock();
        if (!owner)
            return;
        auto* self = static_cast<Reports*>(owner.get());
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.emplace_back(e->is_relay, e->app_port);
        self->cv.notify_all();
    }
    // The report of the n-th start (1-based), waiting up to 60 s.
    bool Wait(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 60s, [&] { return results.size() >= n; });
    }
    bool WaitEvents(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 20s, [&] { return events.size() >= n; });
    }

    std::shared_ptr<Reports> self{this, [](Reports*) {}};
};

struct LoginCodes {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<unsigned> codes;
    static void OnMessage(unsigned code, void*, void* user)
    {
        auto* f = static_cast<LoginCodes*>(user);
        std::lock_guard<std::mutex> lock(f->mutex);
        f->codes.push_back(code);
        f->cv.notify_all();
    }
    bool Wait(unsigned code)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return std::find(codes.begin(), codes.end(), code) != codes.end(); });
    }
};

// Bytes through a mapped port: connects to 127.0.0.1:port, sends `bytes`, reads `want`.
[[maybe_unused]] std::vector<std::uint8_t> Exchange(int port, const std::vector<std::uint8_t>& bytes, std::size_t want)
{
    std::vector<std::uint8_t> got;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return got;
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        std::uint8_t buf[256];
        while (got.size() < want) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
    }
    ::close(fd);
    return got;
}

class NetTunnelWorld : public V1PathWorld {
protected:
    void SetUp() override
    {
        const vqnettest::DevMedia& media = DevSources();
        if (media.h264.empty() || media.alaw.empty())
            GTEST_SKIP() << "ffmpeg could not make the media";
        device_protocols = kDeviceProtocols;
        SetUpWorld([this]() -> std::string {
            // Inside the world's namespace: the recorder (binary side, mode 4 with SRP-6;
            // and its HTTP side) and the media-port service.
            Json::Value c = vqnettest::BinaryRecorderConfig(4);
            Json::Value live;
            live["sources"].append(vqnettest::DevSource(DevSources().h264, "h264"));
            live["sources"].append(vqnettest::DevSource(DevSources().alaw, "alaw"));
            live["interval_ms"] = 0;
            c["live"] = live;
            if (!rec_.Start(c) || !web_.StartHttp(Json::Value(Json::objectValue)))
                return "";
            if (!media_port_.Start("tunnel_media_port.py", {"answer", "1", std::to_string(rec_.port())}))
                return "";
            device_services.push_back("4=127.0.0.1:" + std::to_string(rec_.port()));
            return "127.0.0.1:" + std::to_string(web_.port());
        });
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(vqnettest::StartNetForHttp(dir_));
        gEnableP2PStatus = true;
        // The world started the library's rendezvous side itself: the adapter's start of
        // the agent finds it running.
        vq_p2p_agent::set_library_started(true);
        tunnel_ = std::make_unique<CVQP2PTunnel>(nullptr);
        ASSERT_TRUE(tunnel_->initialised());
    }
    void TearDown() override
    {
        if (HasFailure())
            std::printf("%s\n", vqnettest::ReadFile(dir_.file("net.log")).c_str());
        if (conn_ != nullptr)
            VQNetConnectionStop(&conn_);
        tunnel_.reset();
        vq_p2p_agent::set_library_started(false);
        // The online case takes the router away first; the rest of the world still ends.
        if (router_ || device_)
            TearDownWorld();
        vqnettest::StopNetForHttp();
        media_port_.Stop();
        web_.Stop();
        rec_.Stop();
    }

    // Starts a mapping for the world's device and waits for its report.
    std::pair<unsigned, VQP2PTunnelResult> Map(std::uint32_t protocols, std::uint16_t device_port = 0)
    {
        VQP2PTunnelParamV1 r{};
        std::strcpy(r.id, p2ptest::kWorldDid);
        r.device_port = device_port;
        r.user_data = reinterpret_cast<std::uintptr_t>(&reports_);
        r.result_callback = &Reports::OnResult;
        r.event_callback = &Reports::OnEvent;
        r.protocols = protocols;
        r.owner = reports_.self;
        // Each punch attempt has a uuid of its own.
        EXPECT_TRUE(Script(kPunchPath, PunchReply("punch-uuid-" + std::to_string(++punches_))));
        const std::size_t n = reports_.results.size() + 1;
        const long conn = tunnel_->StartGetIPAndPortV1(&r);
        EXPECT_NE(conn, 0);
        EXPECT_TRUE(reports_.Wait(n));
        std::lock_guard<std::mutex> lock(reports_.mutex);
        return reports_.results.size() >= n ? reports_.results[n - 1] : std::make_pair(0u, VQP2PTunnelResult{});
    }

    vqtest::TempDir dir_;
    vqnettest::SimRec rec_, web_;
    vqnettest::PyPeer media_port_;
    std::unique_ptr<CVQP2PTunnel> tunnel_;
    Reports reports_;
    int punches_ = 0;
    void* conn_ = nullptr;
};

#ifndef VQ_TUNNEL_WORLD_SLOW

TEST_F(NetTunnelWorld, AMediaMappingCarriesALoginAndALivePreview)
{
    const auto [port, result] = Map(vqnet::kTunnelProtoMedia);
    ASSERT_GE(port, 10000u);
    ASSERT_LE(port, 60000u);
    EXPECT_NE(port, 50000u);
    EXPECT_EQ(result.proxy, 0) << "the punched path";
    EXPECT_EQ(result.find, vqnet::kTunnelProtoMedia);
    EXPECT_NE(result.support & vqnet::kTunnelProtoMedia, 0u);
    EXPECT_NE(result.support & vqnet::kTunnelProto65000, 0u);
    EXPECT_EQ(result.app, vqnet::kTunnelProtoMedia);
    EXPECT_EQ(result.user_data, reinterpret_cast<std::uintptr_t>(&reports_));
    EXPECT_EQ(tunnel_->used_ports(), std::vector<std::uint16_t>{static_cast<std::uint16_t>(port)});

    // A device connection to the mapped port on 127.0.0.1.
    LoginCodes login;
    VQNetConnectionParamV1 c = vqnettest::BinaryConnectionRequest(rec_);
    c.port = static_cast<int>(port);
    c.user_data = &login;
    c.message_callback_ex = &LoginCodes::OnMessage;
    conn_ = VQNetConnectionStartV1(&c);
    ASSERT_NE(conn_, nullptr);
    ASSERT_TRUE(login.Wait(101)) << "no login through the path";

    vqnettest::PreviewFrameLog frames;
    VQNetPreviewParamV1 p{};
    p.stream_type = 1;
    p.content = 2;
    p.data_callback = &vqnettest::PreviewFrameLog::OnData;
    p.message_callback = [](unsigned, void*) {};
    p.user_data = &frames;
    void* preview = VQNetStartPreviewV1(conn_, &p);
    ASSERT_NE(preview, nullptr);
    const std::vector<std::string> video = vqnettest::FfmpegFrameMd5({"-i", DevSources().h264});
    const std::vector<std::string> sound =
        vqnettest::FfmpegFrameMd5({"-f", "alaw", "-ar", "8000", "-i", DevSources().alaw});
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(sound.empty());
    ASSERT_TRUE(frames.WaitFrames(video.size() + sound.size(), 30000))
        << frames.Count() << " of " << video.size() + sound.size() << " frames came";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(frames.Sums(true), video);
    EXPECT_EQ(frames.Sums(false), sound);
    VQNetStopPreview(conn_, &preview);

    // The login and the stream went through the path, not to the recorder's port itself.
    EXPECT_NE(rec_.port(), static_cast<int>(port));

    // Each bound local connection was announced with its path and source port.
    ASSERT_TRUE(reports_.WaitEvents(1));
    {
        std::lock_guard<std::mutex> lock(reports_.mutex);
        for (const auto& [is_relay, app_port] : reports_.events) {
            EXPECT_EQ(is_relay, 0);
            EXPECT_NE(app_port, 0);
        }
    }
    VQNetConnectionStop(&conn_);
    EXPECT_EQ(tunnel_->StopGetIPAndPort(result.conn_id), 1);
    EXPECT_TRUE(tunnel_->used_ports().empty());
    EXPECT_EQ(tunnel_->connected_agent_count(), 0);
}

TEST_F(NetTunnelWorld, TheMediaPortQueryAndAHeadedStreamThroughTheSixtyFiveThousandService)
{
    const auto [port, result] = Map(vqnet::kTunnelProto65000, static_cast<std::uint16_t>(media_port_.port()));
    ASSERT_NE(port, 0u);
    EXPECT_EQ(result.find, vqnet::kTunnelProto65000);
    EXPECT_EQ(tunnel_->GetMediaPortFromDevice(static_cast<std::uint16_t>(port)), rec_.port());
    // A stream that opens with the head: the service sees the query alone (it answers 16
    // zero bytes to anything else).
    std::vector<std::uint8_t> bytes = {'V', 'Q', 'P', '2', 'P', 'M', 'S', 'G', 6, 0, 0, 0, 'l', 'a', 'b', 'e', 'l', 0};
    const std::uint8_t query[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    bytes.insert(bytes.end(), query, query + 8);
    const std::vector<std::uint8_t> reply = Exchange(static_cast<int>(port), bytes, 16);
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(reply[0], 1);
    EXPECT_EQ(reply[8] | (reply[9] << 8), rec_.port());

    EXPECT_EQ(tunnel_->StopGetIPAndPort(result.conn_id), 1);
    EXPECT_EQ(tunnel_->connected_agent_count(), 0);
    EXPECT_TRUE(tunnel_->used_ports().empty());
}

TEST_F(NetTunnelWorld, AnHttpMappingReachesTheRecordersHttpSide)
{
    const auto [port, result] = Map(vqnet::kTunnelProtoHttp);
    ASSERT_NE(port, 0u);
    EXPECT_EQ(result.find, vqnet::kTunnelProtoHttp);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::vector<std::uint8_t> answer =
        Exchange(static_cast<int>(port), std::vector<std::uint8_t>(request.begin(), request.end()), 12);
    EXPECT_EQ(std::string(answer.begin(), answer.end()).substr(0, 7), "HTTP/1.");
    EXPECT_EQ(tunnel_->StopGetIPAndPort(result.conn_id), 1);
    EXPECT_EQ(tunnel_->connected_agent_count(), 0);
}

TEST_F(NetTunnelWorld, OnlineCheckAnswers)
{
    ASSERT_TRUE(router_->Device("ABC124", 0));
    struct Row {
        const char* id;
        int status;
    } rows[] = {{p2ptest::kWorldDid, 0},
                {"ABC124", -15},
                // The library refuses the check (an id too short for a session): neither
                // online nor offline.
                {"ABC", -1}};
    for (const Row& row : rows) {
        vqnet::VQP2POnlineParam param{};
        std::strcpy(param.id, row.id);
        param.timeout = 5000;
        vqnet::VQP2POnlineInfo info{};
        EXPECT_EQ(tunnel_->CheckP2POnline(&param, &info), 0) << row.id;
        EXPECT_EQ(info.status, row.status) << row.id;
    }
}

// A program that starts a mapping through the process-wide adapter and returns from main
// with it left running (nothing stopped, the adapter not destroyed, the library not torn
// down) exits cleanly every time: the adapter goes before the library it uses. The
// router's answers to the punch and relay calls come late; main returns once the mapping's
// result has come (every fourth run) or at a point swept across the other runs, from
// before the calls leave to after their answers arrive. The process exits with 0 and
// nothing reported on its error output (a sanitizer build would report there).
TEST_F(NetTunnelWorld, AProgramReturningFromMainWithAMappingLeftRunningExitsCleanly)
{
    vqtest::TempDir dir;
    Json::Value routers;
    routers["AB"] = p2ptest::kWorldDomain;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    const std::string router_text = Json::writeString(w, routers);
    constexpr double kReplyDelayS = 0.15;
    int returned_while_waiting = 0, returned_when_up = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const bool when_up = run % 4 == 3;
        // A punch of its own each run: the device still holds the one the last run left.
        ASSERT_TRUE(ScriptRun("exit", run, kReplyDelayS));
        std::vector<std::string> args = {VQ_TUNNEL_EXIT_DRIVER, "--id", p2ptest::kWorldDid, "--router-v1", router_text,
                                         "--log-dir", dir.path(), "--protocols",
                                         std::to_string(vqnet::kTunnelProtoHttp)};
        if (!when_up) {
            args.push_back("--return-during-map");
            args.push_back(std::to_string(run * 12));
        }
        vq_p2p_test::child_process driver(args);
        ASSERT_TRUE(driver.started());
        std::string line;
        ASSERT_TRUE(driver.read_line(line, 90000)) << driver.error_output();
        Json::Value first;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &first, &errors)) << line;
        EXPECT_EQ(first["init"].asInt(), 1) << line;
        EXPECT_NE(first["conn_id"].asInt64(), 0) << line;
        if (when_up) {
            EXPECT_EQ(first["reported"].asInt(), 1) << line;
            EXPECT_NE(first["port"].asUInt(), 0u) << line;
            returned_when_up += first["port"].asUInt() != 0;
        } else {
            returned_while_waiting += first["reported"].asInt() == 0;
        }
        EXPECT_EQ(driver.wait(30000), 0) << "ended by a signal or still running:\n" << driver.error_output();
        for (const char* report : {"Sanitizer", "runtime error:", "malloc"})
            EXPECT_EQ(driver.error_output().find(report), std::string::npos) << driver.error_output();
    }
    EXPECT_EQ(returned_when_up, 5);
    // The sweep is only worth its name when most of its exits came while the mapping waited.
    EXPECT_GE(returned_while_waiting, 10);
    std::printf("returned while the mapping waited: %d of 15\n", returned_while_waiting);
}

#endif // !VQ_TUNNEL_WORLD_SLOW

#ifdef VQ_TUNNEL_WORLD_SLOW

// The router goes away: the check waits out the library's connection deadline (30 s) and
// is then neither online nor offline.
TEST_F(NetTunnelWorld, OnlineCheckWithTheRouterGoneIsNeitherOnlineNorOffline)
{
    router_.reset();
    vqnet::VQP2POnlineParam param{};
    std::strcpy(param.id, p2ptest::kWorldDid);
    param.timeout = 3000;
    vqnet::VQP2POnlineInfo info{};
    tunnel_->SetNetworkStatusChanged();
    EXPECT_EQ(tunnel_->CheckP2POnline(&param, &info), 0);
    EXPECT_EQ(info.status, -1);
}

#else // !VQ_TUNNEL_WORLD_SLOW

// The folder's text of every file, one after the other.
std::string FolderText(const std::string& dir)
{
    std::string all;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.')
                all += vqnettest::ReadFile(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    return all;
}

// The network library's console switch reaches the peer-to-peer library's console at the
// agent's start and through an adapter that exists, seen on the real standard output;
// before, the switch creates nothing.
TEST(NetTunnelConsole, ThePeerToPeerConsoleFollowsTheNetworkSwitch)
{
    vqnettest::ResetNetLibrary();
    vqtest::TempDir dir;
    VQNetLogParam param{};
    param.log_dir = dir.path().c_str();
    VQNetInitLog(&param);
    vqtest::TempDir console_dir;
    const std::string out_path = console_dir.file("stdout.txt");
    const auto wrote = [&](const std::string& marker) {
        return p2ptest::WaitFor([&] { return FolderText(dir.path()).find(marker) != std::string::npos; }, 20s);
    };

    // Standard output goes to a file until the end; nothing is checked meanwhile (a failure
    // message would land there too).
    std::fflush(stdout);
    const int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::dup2(out, 1), 1);
    ::close(out);

    VQNetEnableConsoleLog(1);
    const bool created_early = vqnet::Singleton<CVQP2PTunnel>::with_existing([](CVQP2PTunnel&) {});
    const bool initialised = vqnet::Singleton<CVQP2PTunnel>::instance()->initialised();
    auto& log = vq_p2p_v1::log::instance();
    log.write(vq_p2p_v1::kModuleNone, spdlog::level::info, "tunnel marker one while on");
    const bool first = wrote("tunnel marker one while on");
    VQNetEnableConsoleLog(0);
    log.write(vq_p2p_v1::kModuleNone, spdlog::level::info, "tunnel marker two while off");
    const bool second = wrote("tunnel marker two while off");
    VQNetEnableConsoleLog(1);
    log.write(vq_p2p_v1::kModuleNone, spdlog::level::info, "tunnel marker three while on");
    const bool third = wrote("tunnel marker three while on");
    vqnet::Singleton<CVQP2PTunnel>::destroy();
    VQNetEnableConsoleLog(0);
    const int uninit = vq_p2p_agent_uninit(nullptr);

    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);

    EXPECT_FALSE(created_early) << "the switch created the adapter";
    EXPECT_TRUE(initialised);
    EXPECT_TRUE(first && second && third) << "the library's log file did not get the lines";
    EXPECT_EQ(uninit, 0);
    const std::string console = vqnettest::ReadFile(out_path);
    EXPECT_NE(console.find("<vq_p2p_agent_init_v1>"), std::string::npos) << "on from the agent's start: " << console;
    EXPECT_NE(console.find("tunnel marker one while on"), std::string::npos) << console;
    EXPECT_EQ(console.find("tunnel marker two while off"), std::string::npos) << console;
    EXPECT_NE(console.find("tunnel marker three while on"), std::string::npos) << console;
    vqnettest::ResetNetLibrary();
}

#endif // VQ_TUNNEL_WORLD_SLOW

} // namespace

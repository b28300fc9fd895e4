// The session front end end to end with the real managers in the simulated world of
// v1_path_world.h, a stock lighttpd behind the device; curl and a throttled reader fetch
// through the mapped port on 127.0.0.1. One case per process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "p2p_test_util.h"
#include "support/app_connection.h"
#include "process_memory.h"
#include "recording_client_net.h"
#include "support/iot_router.h"
#include "support/path_stand_ins.h"
#include "support/refused_peer_lookup.h"
#include "v1/common/log.h"
#include "v1/session/local_tcp_client.h"
#include "v1/session/local_tcp_server.h"
#include "v1/session/session_p2p.h"
#include "v1_session_world.h"
#include "vq_p2p_error_code.h"

namespace {

using namespace std::chrono_literals;
using namespace vq_p2p_v1;
using p2ptest::Sha256Of;

#ifdef VQ_SESSION_E2E_SLOW
constexpr std::uint64_t kFileSize = 64ull << 20;
#else
constexpr std::uint64_t kFileSize = 8ull << 20;
#endif

class SessionP2PE2ETest : public V1SessionWorld {
protected:
    void SetUp() override
    {
        SetUpWebWorld(kFileSize);
        if (IsSkipped() || HasFatalFailure())
            return;
        file_ = web_->file();
        StartSession();
    }
    void TearDown() override
    {
        TearDownSessionWorld();
        web_.reset();
    }

    int Map()
    {
        local_port_ = p2ptest::FreeTcpPort();
        const std::string json = "{\"protocol\":\"http\",\"local_port\":" + std::to_string(local_port_) + "}";
        return session_->start_port_mapping(json.c_str());
    }

    // curl through the mapped port; the sha256 of what it wrote.
    std::string Fetch(const std::string& rate = "")
    {
        const std::string out = web_->file("fetched.bin");
        const std::string limit = rate.empty() ? "" : " --limit-rate " + rate;
        const std::string cmd = "curl -s -f --max-time 120" + limit + " -o '" + out + "' http://127.0.0.1:" +
                                std::to_string(local_port_) + "/big.bin";
        if (std::system(cmd.c_str()) != 0)
            return "curl failed";
        return Sha256Of(out);
    }

    // With `release`, the reader leaves the last `hold` bytes unread until that file exists.
    std::string SlowFetch(std::uint64_t rate, std::uint64_t hold = 0, const std::string& release = "")
    {
        std::string cmd = "/usr/bin/python3 " + std::string(VQ_P2P_TOOLS_DIR) + "/slow_http_get.py " +
                          std::to_string(local_port_) + " /big.bin " + std::to_string(rate);
        if (!release.empty())
            cmd += " 120 " + std::to_string(hold) + " '" + release + "'";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return "no reader";
        char buf[128] = {};
        const std::size_t n = fread(buf, 1, 64, p);
        pclose(p);
        return std::string(buf, n);
    }

    // A connection to the mapped port with a small receive buffer that has sent a GET for
    // the file and never reads; -1 (with a failure) when it could not be made.
    int OpenNeverReadingApplication();
    // A peer's count once it is `all`, or once it has not moved for a second (at most
    // `seconds` seconds).
    static std::uint64_t UntilSteady(const std::function<std::uint64_t()>& count, int seconds, std::uint64_t all)
    {
        std::uint64_t seen = 0;
        for (int i = 0; i < seconds && seen < all; ++i) {
            std::this_thread::sleep_for(1s);
            const std::uint64_t now = count();
            if (now != 0 && now == seen)
                break;
            seen = now;
        }
        return seen;
    }
    // The memory the session's local connections hold in their queues (io thread).
    std::uint64_t QueuedByConnections(std::size_t& clients);
    void NeverReadingApplication();
    // `held_back`: the bytes each reader leaves unread until the device has closed; `stall`:
    // how long after that it still reads nothing.
    void SlowReaderAndADeviceThatClosesAfterItsLastWrite(std::uint64_t held_back = 128u << 10,
                                                         std::chrono::milliseconds stall = std::chrono::milliseconds(0));

    std::string file_;
    int local_port_ = 0;
};

TEST_F(SessionP2PE2ETest, CurlOverTheRelayOnly)
{
    // The punch call stays unanswered; the relay pairs.
    ASSERT_TRUE(Script("/iot/p2p/relay",
                       RelayReply("relay-uuid-1", "r1Z")));
    ASSERT_EQ(Map(), 0);
    EXPECT_EQ(Fetch(), Sha256Of(file_));
    _VQ_P2P_STATUS_ st{};
    st.size = 564;
    ASSERT_EQ(session_->agent_status(&st), 0);
    EXPECT_EQ(st.proxy, 1);
}

TEST_F(SessionP2PE2ETest, CurlOverThePunchOnly)
{
    ASSERT_TRUE(Script("/iot/p2p/punch",
                       PunchReply("punch-uuid-1")));
    ASSERT_EQ(Map(), 0);
    EXPECT_EQ(Fetch(), Sha256Of(file_));
    _VQ_P2P_STATUS_ st{};
    st.size = 564;
    ASSERT_EQ(session_->agent_status(&st), 0);
    EXPECT_EQ(st.proxy, 0);
}

// The lines a punched fetch writes, as operators search for them: the mapping's result on
// one line, the application's connection with its port, the segments sent (debug level)
// and the connection's release once curl has gone.
TEST_F(SessionP2PE2ETest, APunchedFetchWritesItsLines)
{
    vq_p2p_v1::log::instance().set_level("debug");
    // The device ends the stream once lighttpd closes the idle keep-alive connection.
    ASSERT_TRUE(device_->set("close_after_service", "true"));
    ASSERT_TRUE(Script("/iot/p2p/punch",
                       PunchReply("punch-uuid-1")));
    ASSERT_EQ(Map(), 0);
    EXPECT_EQ(Fetch(), Sha256Of(file_));
    struct Line {
        const char* what;
        const char* pattern;
    };
    const Line lines[] = {
        {"result", R"(\] promise_port_map, set_value, by_check_need_notify_promise_port_map, ret:0, local:0, turn:-?\d+, stun:0\n)"},
        {"connection", R"(\], user call connect, is_conn:false, is_stream:false, remote_port:[1-9]\d*\n)"},
        {"segment", R"(\] call udp::sendto, count:[1-9]\d*\n)"},
        {"release", R"(\] <unbind_p2p>\n)"},
    };
    std::string text;
    const auto all_there = [&] {
        if (auto l = vq_p2p_v1::log::instance().logger())
            l->flush();
        text = p2ptest::ReadFile(v1_log_path());
        for (const Line& l : lines)
            if (!std::regex_search(text, std::regex(l.pattern)))
                return false;
        return true;
    };
    // curl's end of stream is a half-close: the connection is released once the device's
    // side ends.
    p2ptest::WaitFor(all_there, 15s);
    for (const Line& l : lines)
        EXPECT_TRUE(std::regex_search(text, std::regex(l.pattern))) << l.what;
    ASSERT_EQ(session_->stop_port_mapping(nullptr), 0);
}

// Relay first, the punch later: the running transfer moves to the punch mid-way. The peers
// see the change request and its ack on the punch channel, then the relay's end request
// and its ack; the reader's bytes are the file's, part of them carried by the punch after
// the switch. The namespace's small TCP buffers keep the file from sitting whole in the
// relay's sockets before the punch arrives.
TEST_F(SessionP2PE2ETest, CurlRelayThenSwitchToPunch)
{
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ASSERT_TRUE(relay_->set("forward_end", "true"));
    // Every relay call its own relay session, as the service gives: the stream's and the
    // spare attempt's; the change request names the stream's.
    Json::Value relays(Json::arrayValue);
    for (int i = 2; i <= 5; ++i) {
        Json::Value reply;
        reply["ret"] = "ok";
        reply["body"] = RelayReply("relay-uuid-" + std::to_string(i), "r" + std::to_string(i) + "Z");
        relays.append(reply);
    }
    ASSERT_TRUE(router_->Script("/iot/p2p/relay", relays, true));
    Json::Value punch(Json::arrayValue);
    Json::Value r;
    r["ret"] = "ok";
    r["body"] = PunchReply("punch-uuid-2");
    // The punch's answer waits for the transfer to run over the relay: a reader that starts
    // late (a loaded machine) must not find the punch up before its first request.
    r["hold"] = "punch";
    punch.append(r);
    ASSERT_TRUE(router_->Script("/iot/p2p/punch", punch));
    ASSERT_EQ(Map(), 0);
    _VQ_P2P_STATUS_ st{};
    st.size = 564;
    ASSERT_EQ(session_->agent_status(&st), 0);
    EXPECT_EQ(st.proxy, 1) << "the relay came first";
    // About eight seconds of transfer: the punch arrives while it runs (a slow reader of
    // the Python standard library, as curl 7.88's --limit-rate does not hold back).
    auto reader = std::async(std::launch::async, [this] { return SlowFetch(kFileSize / 8); });
    const bool flowing =
        p2ptest::WaitFor([&] { return device_->stats()["to_path"].asUInt64() > 0; }, 10s);
    // Released in any case, so that the reader ends as it would without the punch.
    ASSERT_TRUE(router_->Release("punch"));
    EXPECT_TRUE(flowing) << "the device sent nothing over the relay";
    ASSERT_EQ(reader.wait_for(120s), std::future_status::ready);
    const std::string fetched = reader.get();
    const Json::Value stats = device_->stats();
    EXPECT_EQ(fetched, Sha256Of(file_).substr(0, 64))
        << "device: " << stats["to_path"] << " bytes to the path, " << stats["from_path"] << " from it; relay: "
        << relay_->stats().toStyledString();
    ASSERT_EQ(stats["switch_events"].size(), 4u) << stats.toStyledString();
    const char* order[] = {"0x0C", "0x0E", "0x0B", "0x0D"};
    for (Json::ArrayIndex i = 0; i < 4; ++i)
        EXPECT_EQ(stats["switch_events"][i].asString(), order[i]);
    ASSERT_EQ(stats["changes"].size(), 1u);
    EXPECT_EQ(stats["changes"][0]["uuid"].asString(), "relay-uuid-2");
    // The switch landed mid-transfer: part of the file crossed the punch after it.
    EXPECT_GT(stats["moved_bytes"].asUInt64(), 0u) << stats.toStyledString();
}

// An application that asks for the file and never reads: the device's bytes stop at the
// local connection's mark, the path holding the device back (it has not even sent the
// file whole), over the relay and over the punch alike.
int SessionP2PE2ETest::OpenNeverReadingApplication()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    if (fd < 0)
        return -1;
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(local_port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string get = "GET /big.bin HTTP/1.0\r\nHost: device\r\n\r\n";
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
        ADD_FAILURE() << "the application could not connect and ask";
        close(fd);
        return -1;
    }
    return fd;
}

std::uint64_t SessionP2PE2ETest::QueuedByConnections(std::size_t& clients)
{
    std::uint64_t queued = 0;
    clients = 0;
    p2ptest::V1Loop().sync_post([&] {
        for (const auto& kv : session_->all_tasks()) {
            if (const auto c = std::dynamic_pointer_cast<local_tcp_client>(kv.second.client)) {
                queued += c->queued_bytes() + c->cached_bytes();
                ++clients;
            }
        }
    });
    return queued;
}

void SessionP2PE2ETest::NeverReadingApplication()
{
    const int fd = OpenNeverReadingApplication();
    ASSERT_GE(fd, 0);
    const std::uint64_t sent = UntilSteady([this] { return device_->stats()["to_path"].asUInt64(); }, 20, ~0ull);
    std::size_t clients = 0;
    const std::uint64_t queued = QueuedByConnections(clients);
    close(fd);
    RecordProperty("device_sent", std::to_string(sent));
    RecordProperty("queued", std::to_string(queued));
    EXPECT_EQ(clients, 1u);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, kFileSize) << "the device was held back";
    // The mark and what one read of the path may add on top of it.
    EXPECT_LE(queued, kPathQueueHighWater + (256u << 10));
}

TEST_F(SessionP2PE2ETest, AnApplicationThatNeverReadsOverTheRelay)
{
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ASSERT_TRUE(Script("/iot/p2p/relay",
                       RelayReply("relay-uuid-6", "r6Z")));
    ASSERT_EQ(Map(), 0);
    NeverReadingApplication();
}

TEST_F(SessionP2PE2ETest, AnApplicationThatNeverReadsOverThePunch)
{
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ASSERT_TRUE(Script("/iot/p2p/punch",
                       PunchReply("punch-uuid-6")));
    ASSERT_EQ(Map(), 0);
    NeverReadingApplication();
}

// A program on the mapped port that opens connection after connection, each asking for the
// file and never reading: the mapping serves its bound of them and refuses the rest at once
// without a relay call (none of them is idle long enough to make room), the bytes queued
// across them stay at their shares of the mapping's cap and the process's memory with
// them; a normal client beside them gets the whole file, and so does one after the
// program let go.
TEST_F(SessionP2PE2ETest, AProgramFloodingTheMappedPortOverTheRelay)
{
    constexpr std::size_t kBound = 6;
    constexpr int kOver = 30;
    constexpr std::uint64_t kCap = 2u << 20;
    constexpr std::uint64_t kShare = kCap / kBound;
    // What each path may add in one read beyond the cap before it sees it full.
    constexpr std::uint64_t kSlack = kBound * (256u << 10);
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ASSERT_TRUE(Script("/iot/p2p/relay", RelayReply("relay-uuid-7", "r7Z")));
    ASSERT_EQ(Map(), 0);
    p2ptest::V1Loop().sync_post([&] {
        session_->local_server()->max_connections = kBound;
        session_->local_server()->mapping_byte_cap = kCap;
        session_->local_server()->mapping_min_share = kShare;
    });
    const auto tasks = [&] {
        std::size_t n = 0;
        p2ptest::V1Loop().sync_post([&] { n = session_->all_tasks().size(); });
        return n;
    };
    const std::uint64_t resident = vqtest::StatusBytes("VmRSS");
    ASSERT_TRUE(vqtest::ResetPeakResident());
    std::vector<int> fds;
    struct Close {
        std::vector<int>& fds;
        ~Close()
        {
            for (int fd : fds)
                if (fd >= 0)
                    close(fd);
        }
    } closer{fds};
    for (std::size_t i = 0; i < kBound; ++i) {
        fds.push_back(OpenNeverReadingApplication());
        ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(p2ptest::WaitFor([&] { return tasks() == kBound; }, 20s));
    UntilSteady([this] { return device_->stats()["to_path"].asUInt64(); }, 30, ~0ull);
    const std::size_t relay_calls = router_->Frames("/iot/p2p/relay").size();
    for (int i = 0; i < kOver; ++i) {
        const int fd = OpenNeverReadingApplication();
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        const ssize_t r = recv(fd, &c, 1, 0);
        EXPECT_TRUE(r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) << "closed at once";
    }
    EXPECT_EQ(tasks(), kBound);
    EXPECT_EQ(router_->Frames("/iot/p2p/relay").size(), relay_calls) << "no relay call for a refused connection";
    std::size_t clients = 0;
    const std::uint64_t queued = QueuedByConnections(clients);
    RecordProperty("queued", std::to_string(queued));
    // The first fill their own marks before the mapping is full, the others their shares.
    EXPECT_LE(queued, 2 * kPathQueueHighWater + (kBound - 2) * kShare + kSlack) << "held to their shares";
    const std::uint64_t peak = vqtest::StatusBytes("VmHWM");
    RecordProperty("resident_growth", std::to_string(peak > resident ? peak - resident : 0));
    EXPECT_LE(peak, resident + (64u << 20)) << "resident memory of the process";
    // A normal client beside them.
    p2ptest::V1Loop().sync_post([&] { session_->local_server()->max_connections = kBound + 1; });
    EXPECT_EQ(Fetch(), Sha256Of(file_)) << "served beside the never-reading connections";
    // The program lets go: a normal client gets the whole file.
    for (int fd : fds)
        close(fd);
    fds.clear();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return tasks() == 0; }, 30s));
    EXPECT_EQ(Fetch(), Sha256Of(file_));
}

// A relay that answers the application's request with one-byte data frames (six bytes on
// the wire each), to an application that never reads: the connection's queue counts the
// memory its buffers hold and small frames share blocks, so the process holds a small
// multiple of the mark, not a pooled buffer per byte.
TEST_F(SessionP2PE2ETest, OneByteRelayFramesCostWhatTheyCarry)
{
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    constexpr std::uint64_t kFrames = 600000;
    ASSERT_TRUE(relay_->set("one_byte_frames", std::to_string(kFrames)));
    ASSERT_TRUE(Script("/iot/p2p/relay", RelayReply("relay-uuid-8", "r8Z")));
    ASSERT_EQ(Map(), 0);
    const std::uint64_t before = vqtest::StatusBytes("VmRSS");
    ASSERT_TRUE(vqtest::ResetPeakResident());
    const int fd = OpenNeverReadingApplication();
    ASSERT_GE(fd, 0);
    const std::uint64_t sent =
        UntilSteady([this] { return relay_->stats()["one_byte_sent"].asUInt64(); }, 60, kFrames);
    std::size_t clients = 0;
    const std::uint64_t queued = QueuedByConnections(clients);
    const std::uint64_t peak = vqtest::StatusBytes("VmHWM");
    close(fd);
    const std::uint64_t grew = peak > before ? peak - before : 0;
    RecordProperty("one_byte_frames_sent", std::to_string(sent));
    RecordProperty("resident_growth_kib", std::to_string(grew >> 10));
    EXPECT_EQ(clients, 1u);
    EXPECT_GE(sent, 100000u) << "the relay's frames reached the connection";
    EXPECT_LE(queued, kPathQueueHighWater + (256u << 10));
    EXPECT_LT(grew, 16 * kPathQueueHighWater)
        << "resident memory grew by " << (grew >> 10) << " KiB for " << sent << " one-byte frames";
}

// The device ends each stream right after its last bytes (lighttpd closes after an HTTP/1.0
// answer, the device closes its side at once) while the applications still read slowly,
// three at a time so that the device closes their channels together under load: every
// byte the path read reaches its application before the connection ends, as a TCP reader
// gets the whole stream before the end. Each reader leaves its last bytes unread until
// the device has closed all three: a reader that finished first would close its
// connection and the path would end the channel before the device did, whenever a
// loaded machine holds the device back for the moment between its last acknowledgement
// and its close.
void SessionP2PE2ETest::SlowReaderAndADeviceThatClosesAfterItsLastWrite(std::uint64_t held_back,
                                                                         std::chrono::milliseconds stall)
{
    constexpr int kReaders = 3;
    ASSERT_TRUE(device_->set("close_after_service", "true"));
    ASSERT_EQ(Map(), 0);
    const std::string release = web_->file("release-readers");
    // About four seconds of reading each; each reader's digest and when it ended, on the
    // monotonic clock the device notes its closes on (compared afterwards: polling the
    // device may come late on a loaded machine).
    struct Read {
        std::string digest;
        double ended = 0;
    };
    std::vector<std::future<Read>> readers;
    // Destroyed before the readers' futures, whose ends it lets come when a check fails.
    struct Releaser {
        std::string path;
        ~Releaser() { std::ofstream(path).put('\n'); }
    } releaser{release};
    for (int i = 0; i < kReaders; ++i)
        readers.push_back(std::async(std::launch::async, [this, release, held_back] {
            Read r;
            r.digest = SlowFetch(kFileSize / 4, held_back, release);
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            r.ended = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
            return r;
        }));
    // Bounded by the readers' own deadline (120 s): three streams over the punch cross
    // simulated peers that a loaded machine slows down many times over.
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return device_->stats()["closed_after_service"].asInt() == kReaders; }, 110s))
        << device_->stats().toStyledString();
    const Json::Value stats = device_->stats();
    ASSERT_EQ(stats["closed_at"].size(), static_cast<Json::ArrayIndex>(kReaders));
    double last_close = 0;
    for (const Json::Value& at : stats["closed_at"])
        last_close = std::max(last_close, at.asDouble());
    // The readers' pause is the stimulus.
    std::this_thread::sleep_for(stall);
    std::ofstream(release).put('\n');
    const std::string want = Sha256Of(file_).substr(0, 64);
    int reading = 0;
    for (auto& f : readers) {
        ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
        const Read r = f.get();
        EXPECT_EQ(r.digest, want);
        reading += r.ended > last_close ? 1 : 0;
    }
    EXPECT_EQ(reading, kReaders) << "the device closed while readers read on";
    EXPECT_EQ(device_->stats()["closed_after_service"].asInt(), kReaders) << device_->stats().toStyledString();
}

TEST_F(SessionP2PE2ETest, ASlowReaderGetsEveryByteTheDeviceSentBeforeClosingOverTheRelay)
{
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ASSERT_TRUE(Script("/iot/p2p/relay", RelayReply("relay-uuid-9", "r9Z")));
    SlowReaderAndADeviceThatClosesAfterItsLastWrite();
}

TEST_F(SessionP2PE2ETest, ASlowReaderGetsEveryByteTheDeviceSentBeforeClosingOverThePunch)
{
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ASSERT_TRUE(Script("/iot/p2p/punch", PunchReply("punch-uuid-9")));
    SlowReaderAndADeviceThatClosesAfterItsLastWrite();
}

// The same when the kernel refuses to show the readers (a sandbox denying netlink
// sockets), which leave more unread than their sockets and ours hold (so that bytes wait
// in the connection's own queue, behind their windows) and read nothing for longer than
// the drain's delay stop (3 s) after the device's close: only their windows show that they
// read, so their drains wait, and each reader still gets every byte before the end.
TEST_F(SessionP2PE2ETest, AReaderTheKernelWillNotShowGetsEveryByteTheDeviceSentBeforeClosingOverTheRelay)
{
    const p2ptest::RefusedPeerLookup refused;
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ASSERT_TRUE(Script("/iot/p2p/relay", RelayReply("relay-uuid-9", "r9Z")));
    SlowReaderAndADeviceThatClosesAfterItsLastWrite(768u << 10, 4s);
}

TEST_F(SessionP2PE2ETest, AReaderTheKernelWillNotShowGetsEveryByteTheDeviceSentBeforeClosingOverThePunch)
{
    const p2ptest::RefusedPeerLookup refused;
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ASSERT_TRUE(Script("/iot/p2p/punch", PunchReply("punch-uuid-9")));
    SlowReaderAndADeviceThatClosesAfterItsLastWrite(768u << 10, 4s);
}

// The session stops while three transfers run over its paths: every reader sees its
// connection end early (nothing hangs), and the stop returns. Run under AddressSanitizer for
// what the stop frees while bytes are in flight.
TEST_F(SessionP2PE2ETest, StopDuringLiveTransfers)
{
    ASSERT_TRUE(Script("/iot/p2p/relay", RelayReply("relay-uuid-8", "r8Z")));
    ASSERT_TRUE(Script("/iot/p2p/punch", PunchReply("punch-uuid-8")));
    ASSERT_EQ(Map(), 0);
    // Both kinds of path up before the readers come.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return device_->stats()["stun_ok"].asInt() > 0; }, 20s));
    std::this_thread::sleep_for(1s);
    std::vector<std::future<std::string>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(std::async(std::launch::async, [this] { return SlowFetch(kFileSize / 4); }));
    std::this_thread::sleep_for(1500ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session_->stop_outside(), 0);
    for (auto& r : readers) {
        ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
        EXPECT_NE(r.get().size(), 64u) << "a reader got the whole file although the session stopped";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// An application that ends its sending after its request (at once, or a second later while
// the answer waits unread) still gets the device's whole answer, and the device's close
// after it (an HTTP/1.0 answer ends with it) reaches the application, over either path.
struct HalfCloseCase {
    const char* name;
    bool relay;
    std::chrono::milliseconds shut_after;
};

void PrintTo(const HalfCloseCase& c, std::ostream* os)
{
    *os << c.name;
}

class SessionP2PHalfClose : public SessionP2PE2ETest, public ::testing::WithParamInterface<HalfCloseCase> {};

TEST_P(SessionP2PHalfClose, TheAnswerArrivesWholeAndEndsWithTheDevicesClose)
{
    const HalfCloseCase& c = GetParam();
    // Small buffers: the half-close comes while most of the answer is still on its way.
    ASSERT_TRUE(p2ptest::SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    // The device ends its stream once lighttpd has closed after its answer.
    ASSERT_TRUE(device_->set("close_after_service", "true"));
    if (c.relay)
        ASSERT_TRUE(Script("/iot/p2p/relay", RelayReply("relay-uuid-7", "r7Z")));
    else
        ASSERT_TRUE(Script("/iot/p2p/punch", PunchReply("punch-uuid-7")));
    ASSERT_EQ(Map(), 0);
    const std::string direct = p2ptest::HalfClosedHttp10Get(web_->port(), "/big.bin", 0ms, 60s);
    ASSERT_GT(direct.size(), kFileSize) << direct.substr(0, 200);
    const std::string mapped = p2ptest::HalfClosedHttp10Get(local_port_, "/big.bin", c.shut_after, 60s);
    EXPECT_EQ(mapped.size(), direct.size()) << mapped.substr(0, 200);
    EXPECT_TRUE(mapped == direct) << "the answer through the mapping differs from lighttpd's own";
}

INSTANTIATE_TEST_SUITE_P(Paths, SessionP2PHalfClose,
                         ::testing::Values(HalfCloseCase{"RelayAtOnce", true, 0ms},
                                           HalfCloseCase{"RelayAfterASecond", true, 1000ms},
                                           HalfCloseCase{"PunchAtOnce", false, 0ms},
                                           HalfCloseCase{"PunchAfterASecond", false, 1000ms}),
                         [](const ::testing::TestParamInfo<HalfCloseCase>& info) { return info.param.name; });

TEST_F(SessionP2PE2ETest, BothPathsFailingFailsTheMapping)
{
    Json::Value refused(Json::arrayValue);
    Json::Value r;
    r["ret"] = "fail";
    r["body"] = "{}";
    refused.append(r);
    ASSERT_TRUE(router_->Script("/iot/p2p/relay", refused));
    ASSERT_TRUE(router_->Script("/iot/p2p/punch", refused));
    EXPECT_EQ(Map(), vq_p2p_fail);
}

} // namespace

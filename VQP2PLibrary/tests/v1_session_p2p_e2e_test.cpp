// The session front end end to end with the real managers: the real rendezvous manager
// and link against the simulated IoT router (peers/iot_router.py), the simulated relay,
// STUN servers and device (peers/v1_relay.py, v1_stun.py, v1_device.py), and a stock
// lighttpd behind the device; curl fetches through the mapped port on 127.0.0.1. Runs in a
// network namespace of the test's own (root, else skipped); one case per process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "https_fixture.h"
#include "netns_pair.h"
#include "p2p_test_util.h"
#include "recording_client_net.h"
#include "support/byte_pattern.h"
#include "support/iot_router.h"
#include "support/iot_stand_ins.h"
#include "support/path_stand_ins.h"
#include "v1/common/global_config.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/session/local_tcp_client.h"
#include "v1/session/session_p2p.h"
#include "vq_p2p_error_code.h"

namespace {

using namespace std::chrono_literals;
using namespace vq_p2p_v1;
using p2ptest::IotRouter;
using p2ptest::PathSimulator;
using p2ptest::PeersScript;

constexpr const char* kDid = "ABC123";
constexpr const char* kDomain = "routers.p2p.test";
constexpr const char* kRouterHost = "p2pC.routers.p2p.test";
constexpr std::uint64_t kRandom = 0x1122334455667788ull;

#ifdef VQ_SESSION_E2E_SLOW
constexpr std::uint64_t kFileSize = 64ull << 20;
#else
constexpr std::uint64_t kFileSize = 8ull << 20;
#endif

std::string Sha256Of(const std::string& path)
{
    const std::string cmd = "sha256sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    char buf[128] = {};
    const std::size_t n = fread(buf, 1, 64, p);
    pclose(p);
    return std::string(buf, n);
}

// TCP buffer sizes ("min default max") of the test's own network namespace, so the bytes
// in flight stay near what a real path holds instead of loopback's many megabytes.
bool SetNamespaceTcpBuffers(const std::string& rmem, const std::string& wmem)
{
    std::ofstream r("/proc/sys/net/ipv4/tcp_rmem"), w("/proc/sys/net/ipv4/tcp_wmem");
    r << rmem << "\n";
    w << wmem << "\n";
    r.close();
    w.close();
    return !r.fail() && !w.fail();
}

class SessionP2PE2ETest : public HttpsFixture {
protected:
    void SetUp() override
    {
        SetUpInNamespaces(ns_, {{p2ptest::NetnsPair::kAddrA, kRouterHost}}, "routers", kRouterHost);
        if (IsSkipped() || HasFatalFailure())
            return;
        dir_web_ = std::make_unique<vqtest::TempDir>();
        cache_ = std::make_unique<vqtest::TempDir>();
        global_config::instance().set_cache_directory(cache_->path());
        // The device's web service: a stock lighttpd with one file of the byte pattern.
        file_ = dir_web_->file("big.bin");
        {
            std::ofstream out(file_, std::ios::binary);
            vq_p2p_test::byte_pattern pattern(3);
            std::vector<std::uint8_t> block(1 << 20);
            for (std::uint64_t done = 0; done < kFileSize; done += block.size()) {
                pattern.fill(block.data(), block.size());
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
            }
        }
        web_port_ = p2ptest::FreeTcpPort();
        const std::string conf = dir_web_->file("lighttpd.conf");
        {
            std::ofstream c(conf);
            c << "server.document-root = \"" << dir_web_->path() << "\"\n"
              << "server.bind = \"127.0.0.1\"\nserver.port = " << web_port_ << "\n"
              << "server.errorlog = \"" << dir_web_->file("error.log") << "\"\n";
        }
        web_ = std::make_unique<p2ptest::Process>(std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", conf},
                                                  dir_web_->file("lighttpd.out"));
        ASSERT_TRUE(web_->ok());

        router_ = std::make_unique<IotRouter>(ca_->cert("routers"), ca_->key("routers"), std::vector<std::string>{},
                                              "0.0.0.0", 443,
                                              std::vector<std::string>{p2ptest::NetnsPair::kAddrA});
        ASSERT_TRUE(router_->ok());
        ASSERT_TRUE(router_->Device(kDid, 1));
        relay_ = std::make_unique<PathSimulator>(
            std::vector<std::string>{"/usr/bin/python3", PeersScript("v1_relay.py")});
        ASSERT_TRUE(relay_->ok()) << relay_->errors();
        for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
            stuns_.push_back(std::make_unique<PathSimulator>(
                std::vector<std::string>{"/usr/bin/python3", PeersScript("v1_stun.py"), "--host", host}));
            ASSERT_TRUE(stuns_.back()->ok());
        }
        device_ = std::make_unique<PathSimulator>(std::vector<std::string>{
            "/usr/bin/python3", PeersScript("v1_device.py"), "--protocols", "1", "--punch-host", "127.0.0.4",
            "--service", "1=127.0.0.1:" + std::to_string(web_port_)});
        ASSERT_TRUE(device_->ok());
        ASSERT_TRUE(router_->DeviceSim(kDid, "127.0.0.1:" + std::to_string(device_->control_port())));

        global_config::instance().take_punch_ports();
        global_config::instance().set_operator_plmn(nullptr);
        global_config::instance().set_local_ip("127.0.0.1");
        ASSERT_EQ(session_iot_mng::instance().start("test", {{"", kDomain}}), 0);
        session_ = std::make_shared<session_p2p>(p2ptest::V1Loop(), kDid, nullptr);
        ASSERT_EQ(session_->start_outside(Json::Value()), 0);
        ASSERT_EQ(session_->start_connect(nullptr), 0) << "the router says the device is online";
    }
    void TearDown() override
    {
        if (session_)
            session_->stop_outside();
        session_.reset();
        session_iot_mng::instance().stop("test", false);
        set_rendezvous_port(nullptr);
        P2PLibraryFixture::TearDown();
        global_config::instance().take_punch_ports();
        device_.reset();
        stuns_.clear();
        relay_.reset();
        router_.reset();
        web_.reset();
        cache_.reset();
        dir_web_.reset();
    }

    bool Script(const std::string& path, const std::string& body)
    {
        Json::Value replies(Json::arrayValue);
        Json::Value r;
        r["ret"] = "ok";
        r["body"] = body;
        replies.append(r);
        return router_->Script(path, replies);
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
        const std::string out = dir_web_->file("fetched.bin");
        const std::string limit = rate.empty() ? "" : " --limit-rate " + rate;
        const std::string cmd = "curl -s -f --max-time 120" + limit + " -o '" + out + "' http://127.0.0.1:" +
                                std::to_string(local_port_) + "/big.bin";
        if (std::system(cmd.c_str()) != 0)
            return "curl failed";
        return Sha256Of(out);
    }

    std::string SlowFetch(std::uint64_t rate)
    {
        const std::string cmd = "/usr/bin/python3 " + std::string(VQ_P2P_TOOLS_DIR) + "/slow_http_get.py " +
                                std::to_string(local_port_) + " /big.bin " + std::to_string(rate);
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return "no reader";
        char buf[128] = {};
        const std::size_t n = fread(buf, 1, 64, p);
        pclose(p);
        return std::string(buf, n);
    }

    void NeverReadingApplication();

    p2ptest::NetnsPair ns_;
    std::unique_ptr<vqtest::TempDir> dir_web_, cache_;
    std::string file_;
    int web_port_ = 0;
    int local_port_ = 0;
    std::unique_ptr<p2ptest::Process> web_;
    std::unique_ptr<IotRouter> router_;
    std::unique_ptr<PathSimulator> relay_, device_;
    std::vector<std::unique_ptr<PathSimulator>> stuns_;
    std::shared_ptr<session_p2p> session_;
};

TEST_F(SessionP2PE2ETest, CurlOverTheRelayOnly)
{
    // The punch call stays unanswered; the relay pairs.
    ASSERT_TRUE(Script("/iot/p2p/relay",
                       p2ptest::RelayReplyBody({{relay_->port(), 0}}, "relay-uuid-1", kRandom, "r1Z", false)));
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
                       p2ptest::PunchReplyBody({{"127.0.0.2", stuns_[0]->port()}, {"127.0.0.3", stuns_[1]->port()}},
                                               "punch-uuid-1", kRandom, false)));
    ASSERT_EQ(Map(), 0);
    EXPECT_EQ(Fetch(), Sha256Of(file_));
    _VQ_P2P_STATUS_ st{};
    st.size = 564;
    ASSERT_EQ(session_->agent_status(&st), 0);
    EXPECT_EQ(st.proxy, 0);
}

// Relay first, the punch later: the running transfer moves to the punch mid-way. The peers
// see the change request and its ack on the punch channel, then the relay's end request
// and its ack; the reader's bytes are the file's, part of them carried by the punch after
// the switch. The namespace's small TCP buffers keep the file from sitting whole in the
// relay's sockets before the punch arrives.
TEST_F(SessionP2PE2ETest, CurlRelayThenSwitchToPunch)
{
    ASSERT_TRUE(SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ASSERT_TRUE(relay_->set("forward_end", "true"));
    // Every relay call its own relay session, as the service gives: the stream's and the
    // spare attempt's; the change request names the stream's.
    Json::Value relays(Json::arrayValue);
    for (int i = 2; i <= 5; ++i) {
        Json::Value reply;
        reply["ret"] = "ok";
        reply["body"] = p2ptest::RelayReplyBody({{relay_->port(), 0}}, "relay-uuid-" + std::to_string(i), kRandom,
                                                "r" + std::to_string(i) + "Z", false);
        relays.append(reply);
    }
    ASSERT_TRUE(router_->Script("/iot/p2p/relay", relays, true));
    Json::Value punch(Json::arrayValue);
    Json::Value r;
    r["ret"] = "ok";
    r["body"] = p2ptest::PunchReplyBody({{"127.0.0.2", stuns_[0]->port()}, {"127.0.0.3", stuns_[1]->port()}},
                                        "punch-uuid-2", kRandom, false);
    r["delay"] = 1.5;
    punch.append(r);
    ASSERT_TRUE(router_->Script("/iot/p2p/punch", punch));
    ASSERT_EQ(Map(), 0);
    _VQ_P2P_STATUS_ st{};
    st.size = 564;
    ASSERT_EQ(session_->agent_status(&st), 0);
    EXPECT_EQ(st.proxy, 1) << "the relay came first";
    // About eight seconds of transfer: the punch arrives while it runs (a slow reader of
    // the Python standard library, as curl 7.88's --limit-rate does not hold back).
    const std::string fetched = SlowFetch(kFileSize / 8);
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
void SessionP2PE2ETest::NeverReadingApplication()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(local_port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string get = "GET /big.bin HTTP/1.0\r\nHost: device\r\n\r\n";
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    // Until the device has sent nothing more for a second (at most 20 s).
    std::uint64_t sent = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(1s);
        const std::uint64_t now = device_->stats()["to_path"].asUInt64();
        if (now != 0 && now == sent)
            break;
        sent = now;
    }
    std::uint64_t queued = 0;
    std::size_t clients = 0;
    p2ptest::V1Loop().sync_post([&] {
        for (const auto& kv : session_->all_tasks()) {
            if (const auto c = std::dynamic_pointer_cast<local_tcp_client>(kv.second.client)) {
                queued += c->queued_bytes() + c->cached_bytes();
                ++clients;
            }
        }
    });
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
    ASSERT_TRUE(SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ASSERT_TRUE(Script("/iot/p2p/relay",
                       p2ptest::RelayReplyBody({{relay_->port(), 0}}, "relay-uuid-6", kRandom, "r6Z", false)));
    ASSERT_EQ(Map(), 0);
    NeverReadingApplication();
}

TEST_F(SessionP2PE2ETest, AnApplicationThatNeverReadsOverThePunch)
{
    ASSERT_TRUE(SetNamespaceTcpBuffers("4096 65536 262144", "4096 16384 262144"));
    ASSERT_TRUE(Script("/iot/p2p/punch",
                       p2ptest::PunchReplyBody({{"127.0.0.2", stuns_[0]->port()}, {"127.0.0.3", stuns_[1]->port()}},
                                               "punch-uuid-6", kRandom, false)));
    ASSERT_EQ(Map(), 0);
    NeverReadingApplication();
}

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

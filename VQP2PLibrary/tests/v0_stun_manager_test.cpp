// The first generation's punching manager with the real IoT manager over recording IoT
// server sessions (ready at once): the punch request with the bound port, the replies'
// order rules, the stop, the channel operations' answers, and the failures that report
// the punch failed once.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "p2p_library_fixture.h"
#include "support/p2p_test_util.h"
#include "support/recording_iot_link.h"
#include "support/recording_requesters.h"
#include "v0/common/io_service.h"
#include "v0/common/net_log.h"
#include "v0/punch/client_manager_stun.h"
#include "v0/punch/local_tcp_session_stun.h"
#include "v0/punch/session_stun.h"
#include "v0/server/client_manager_iot.h"
#include "v0/server/session_iot_region.h"
#include "v0/session/caller_code.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::WaitFor;
using vq_p2p::client_manager_stun;

// IoT server sessions that are ready as soon as they are made.
class ReadyIotFactory : public p2ptest::RecordingIotFactory {
public:
    std::shared_ptr<vq_p2p::iot_link> start_iot(vq_p2p::io_service& io,
                                                const std::shared_ptr<vq_p2p::session_iot_region>& region,
                                                std::string log_id, const std::string& host, const std::string& oem,
                                                std::uint32_t sid) override
    {
        auto link = RecordingIotFactory::start_iot(io, region, std::move(log_id), host, oem, sid);
        std::static_pointer_cast<p2ptest::RecordingIotLink>(link)->set_ready(true);
        return link;
    }
};

class StunManager : public P2PLibraryFixture {
protected:
    void SetUp() override
    {
        P2PLibraryFixture::SetUp();
        iot_ = std::make_shared<vq_p2p::client_manager_iot>(factory_);
        iot_->configure_region = [](vq_p2p::session_iot_region& r) {
            r.list_host = "127.0.0.1";
            r.list_port = 9;  // a fetch fails at once; the servers come from the initial list
        };
        iot_->set_iot_server_list(R"({"server_list":{"65":"{\"id\":7,\"AB\":\"iot-ab.p2p.test\"}"}})");
        iot_->start();
        // The region of "A" and its IoT session exist before any manager asks.
        ASSERT_EQ(iot_->get_id_online(std::make_shared<p2ptest::RecordingSession>(), "ABAwarm", 3000), 0);
        ASSERT_TRUE(WaitFor([&] { return factory_->last("AB") != nullptr; }, 5s));
    }
    void TearDown() override
    {
        for (auto& m : managers_)
            m->stop(vq_p2p::CALL_BY_STOP);
        for (auto& m : managers_)
            m->service().sync_post([] {});
        managers_.clear();
        if (iot_) {
            iot_->stop(vq_p2p::CALL_BY_STOP);
            iot_->service().sync_post([] {});
        }
        iot_.reset();
        P2PLibraryFixture::TearDown();
    }

    std::shared_ptr<client_manager_stun> Manager(const std::string& id, const std::string& bind = "127.0.0.1")
    {
        auto m = std::make_shared<client_manager_stun>(id, iot_, "auto",
                                                       std::shared_ptr<vq_p2p::p2p_session_base>(session_));
        m->bind_endpoint = {boost::asio::ip::make_address(bind), 0};
        managers_.push_back(m);
        return m;
    }
    // Runs on the manager's io thread after everything it was given so far.
    template <class T>
    T On(client_manager_stun& m, const std::function<T()>& read)
    {
        T value{};
        EXPECT_EQ(m.service().sync_post([&] { value = read(); }), 0);
        return value;
    }
    // The IoT session's calls made for `id` or for manager number `number`.
    std::vector<std::string> Calls(const std::string& id, std::uint32_t number)
    {
        for (auto& m : managers_)
            m->service().sync_post([] {});
        iot_->service().sync_post([] {});
        std::vector<std::string> out;
        const std::string removal = "remove_stun " + std::to_string(number);
        for (const auto& c : factory_->last("AB")->calls())
            if (c.find(" " + id + " ") != std::string::npos || c == removal)
                out.push_back(c);
        return out;
    }
    std::string Log()
    {
        if (auto l = vq_p2p::net_log::instance().logger())
            l->flush();
        return p2ptest::ReadFile(v0_log_path());
    }
    // Lines of the log naming `id` that hold `what`.
    std::size_t Count(const std::string& id, const std::string& what)
    {
        if (auto l = vq_p2p::net_log::instance().logger())
            l->flush();
        std::size_t n = 0;
        for (const auto& line : p2ptest::ReadLines(v0_log_path()))
            if (line.find("id:" + id + " ") != std::string::npos && line.find(what) != std::string::npos)
                ++n;
        return n;
    }

    std::shared_ptr<ReadyIotFactory> factory_ = std::make_shared<ReadyIotFactory>();
    std::shared_ptr<vq_p2p::client_manager_iot> iot_;
    std::shared_ptr<p2ptest::RecordingMapSession> session_ = std::make_shared<p2ptest::RecordingMapSession>();
    std::vector<std::shared_ptr<client_manager_stun>> managers_;
};

iot_punch::PunchRep Punch(const std::string& ip)
{
    iot_punch::PunchRep r;
    r.set_uuid("uuid");
    auto* e = r.mutable_cand()->add_endpoint();
    e->set_ip(ip);
    e->set_port(9);
    return r;
}

iot_punch::CandRep Cand(const std::string& ip)
{
    iot_punch::CandRep r;
    auto* e = r.mutable_cand()->add_endpoint();
    e->set_ip(ip);
    e->set_port(9);
    return r;
}

// The edge list of the manager as one table: a script of operations, then what the IoT
// session was asked, what the log says, and the device candidates of the punching session.
TEST_F(StunManager, EdgeTable)
{
    struct Case {
        const char* id;
        std::vector<std::string> script;  // "start", "stop N", "punch IP", "cand IP"
        std::vector<std::string> calls;   // "PORT": the bound port, "N": the manager number
        std::map<std::string, std::size_t> log;  // line text -> lines naming the id
        std::vector<std::string> candidates;      // "none": no punching session left
    };
    const std::vector<Case> cases = {
        {"ABAstop1",
         {"start", "stop 0", "punch 127.0.0.2"},
         {"stun ABAstop1 N PORT", "remove_stun N"},
         {{"<sync_bind_first> success", 1}, {"<client_manager_stun> stop CALL_BY_STOP", 1},
          {"<session_stun> stop CALL_BY_STOP", 1}, {"session_stun is null", 1}},
         {"none"}},
        {"ABApunch2",
         {"start", "punch 127.0.0.2", "punch 127.0.0.3"},
         {"stun ABApunch2 N PORT"},
         {{"recv PunchRep again, ignore", 1}, {"<set_response>", 1}},
         {"127.0.0.2:9"}},
        {"ABAcand",
         {"start", "cand 127.0.0.4", "punch 127.0.0.2"},
         {"stun ABAcand N PORT"},
         {{"recv CandRep first, ignore", 1}, {"<add_response>", 0}},
         {"127.0.0.2:9"}},
        {"ABAmore",
         {"start", "punch 127.0.0.2", "cand 127.0.0.4"},
         {"stun ABAmore N PORT"},
         {{"<add_response>", 1}},
         {"127.0.0.2:9", "127.0.0.4:9"}},
        {"ABAunknown",
         {"start", "stop 12"},
         {"stun ABAunknown N PORT", "remove_stun N"},
         {{"<client_manager_stun> stop CALL_BY_UNKNOWN", 1}, {"<session_stun> stop CALL_BY_UNKNOWN", 1}},
         {"none"}},
        {"ABAtwice",
         {"start", "stop 0", "stop 5"},
         {"stun ABAtwice N PORT", "remove_stun N", "remove_stun N"},
         {{"<client_manager_stun> stop CALL_BY_STOP", 1}, {"<client_manager_stun> stop CALL_BY_LAN", 1},
          {"<session_stun> stop", 1}},
         {"none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto m = Manager(c.id);
        std::uint16_t port = 0;
        for (const std::string& step : c.script) {
            if (step == "start") {
                m->start();
                port = On<std::uint16_t>(*m, [&] { return m->punch_session()->bound_port(); });
            } else if (step.rfind("stop ", 0) == 0) {
                m->stop(static_cast<unsigned>(std::stoul(step.substr(5))));
            } else if (step.rfind("punch ", 0) == 0) {
                m->handle_iot_response(Punch(step.substr(6)));
            } else if (step.rfind("cand ", 0) == 0) {
                m->handle_iot_response(Cand(step.substr(5)));
            }
        }
        ASSERT_NE(port, 0);
        std::vector<std::string> expected;
        for (std::string call : c.calls) {
            call = std::regex_replace(call, std::regex(" N"), " " + std::to_string(m->iot_index()));
            expected.push_back(std::regex_replace(call, std::regex("PORT"), std::to_string(port)));
        }
        EXPECT_EQ(Calls(c.id, m->iot_index()), expected);
        std::vector<std::string> candidates;
        auto read = [&] {
            return On<std::vector<std::string>>(*m, [&] {
                std::vector<std::string> out;
                auto s = m->punch_session();
                if (!s)
                    return std::vector<std::string>{"none"};
                for (const auto& [index, entry] : s->lan_map())
                    out.push_back(entry.endpoint.address().to_string() + ":" + std::to_string(entry.endpoint.port()));
                return out;
            });
        };
        WaitFor([&] { return read().size() >= c.candidates.size(); }, 3s);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(read(), c.candidates);
        for (const auto& [text, count] : c.log)
            EXPECT_EQ(Count(c.id, text), count) << text;
    }
}

// Channel operations answer -1 and leave the caller's pointer and queue while the manager
// is not running (before start, after stop); while it runs they answer 0, take the
// session and empty the queue; the close names the channel by its second number only.
TEST_F(StunManager, ChannelOperationsFollowTheRunningFlag)
{
    auto m = Manager("ABAchan");
    struct Phase {
        const char* name;
        int answer;
    };
    for (const Phase phase : {Phase{"before start", -1}, Phase{"running", 0}, Phase{"after stop", -1}}) {
        SCOPED_TRACE(phase.name);
        if (phase.answer == 0)
            m->start();
        if (std::string(phase.name) == "after stop")
            m->stop(vq_p2p::CALL_BY_STOP);
        auto local = std::make_shared<vq_p2p::local_tcp_session_stun>("ABAchan", m);
        auto held = local;
        EXPECT_EQ(m->channel_connect_from_outside(std::move(local)), phase.answer);
        EXPECT_EQ(local != nullptr, phase.answer != 0);  // refused: the pointer stays
        std::deque<vq_p2p::buffer> queue(2);
        queue[0].append("ab", 2);
        queue[1].append("cde", 3);
        EXPECT_EQ(m->channel_send_from_outside(queue, held->conn_id()), phase.answer);
        if (phase.answer == 0) {
            EXPECT_TRUE(queue.empty());
        } else {
            ASSERT_EQ(queue.size(), 2u);
            EXPECT_EQ(queue[0].readable_bytes(), 2u);
            EXPECT_EQ(queue[1].readable_bytes(), 3u);
        }
        EXPECT_EQ(m->channel_close_from_outside(held->conn_id(), 4242), phase.answer);
        m->service().sync_post([] {});
    }
    // Only the running phase reached the punching session, which has no such channel: the
    // close reached it under the second number.
    const std::string log = Log();
    EXPECT_NE(log.find("ptcp_4242, <channel_close_in_loop> map_not_find"), std::string::npos);
    EXPECT_EQ(std::regex_search(log, std::regex("ptcp_[0-9]+, <channel_send_in_loop> map_not_find")), true);
    std::size_t closes = 0;
    Log();
    for (const auto& line : p2ptest::ReadLines(v0_log_path()))
        closes += line.find("<channel_close_in_loop>") != std::string::npos;
    EXPECT_EQ(closes, 1u);
}

// A punch that can never come reports its failure once, whatever follows; a punch that
// could come reports nothing until the manager stops it.
TEST_F(StunManager, UnboundSocketOrRefusedRequestReportsThePunchFailedOnce)
{
    struct Case {
        const char* id;
        const char* bind;
        std::size_t before_stop;
        const char* log;
    };
    const Case cases[] = {
        {"ABAbind", "192.0.2.1", 1, "<sync_bind_first> error"},  // no such local address
        {"AB-bad", "127.0.0.1", 1, "<get_stun_server_addr> failed"},  // an id the IoT side refuses (-31)
        {"ABAgood", "127.0.0.1", 0, "<sync_bind_first> success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        session_ = std::make_shared<p2ptest::RecordingMapSession>();
        auto m = Manager(c.id, c.bind);
        m->start();
        m->service().sync_post([] {});
        std::this_thread::sleep_for(200ms);
        auto reports = session_->reports();
        ASSERT_EQ(reports.size(), c.before_stop);
        if (c.before_stop) {
            EXPECT_EQ(reports[0].code, vq_p2p_fail);
            EXPECT_EQ(reports[0].origin, vq_p2p::CALL_BY_STUN);
        }
        EXPECT_EQ(Count(c.id, c.log), 1u);
        // A reply after a failure finds no punching session.
        m->handle_iot_response(Punch("127.0.0.2"));
        m->stop(vq_p2p::CALL_BY_STOP);
        m->service().sync_post([] {});
        std::this_thread::sleep_for(200ms);
        reports = session_->reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, vq_p2p_fail);
        EXPECT_EQ(Count(c.id, "session_stun is null"), c.before_stop);
    }
    EXPECT_TRUE(Calls("ABAbind", 0).empty());
}

} // namespace

// The rendezvous link against the simulated IoT router (peers/iot_router.py) in its own
// network and mount namespace: the router hosts "p2p<c>.routers.p2p.test" resolve through
// the namespace's hosts file to the router's side, its lookup answers on port 443, and the
// test CA is trusted through SSL_CERT_FILE. The link is driven by a real router record
// behind a small stand-in of the manager that records what the link reports. Needs root
// (else skipped); each case runs in its own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "https_fixture.h"
#include "netns_pair.h"
#include "support/iot_router.h"
#include "support/iot_stand_ins.h"
#include "support/p2p_test_util.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context_pool.h"
#include "v1/iot/iot_info.h"
#include "v1/iot/session_iot.h"
#include "v1/net/domain_search.h"
#include "vq_p2p_error_code.h"

namespace {

using namespace std::chrono_literals;
using namespace vq_p2p_v1;
using p2ptest::IotRouter;

constexpr const char* kDomain = "routers.p2p.test";
// This one name serves three ends: the hosts file maps it to the router's address, the test
// certificate is issued for it, and the handshake must carry it as server name. Changing it in one
// place only would break name resolution or the certificate check.
constexpr const char* kHostC = "p2pC.routers.p2p.test";
// Host and path together form the record's address; the lookup splits them, so this value is
// requested as "GET /out" with the host p2pC.routers.p2p.test.
constexpr const char* kAddressC = "p2pC.routers.p2p.test/out";
constexpr const char* kSecondAddrB = "10.77.0.3";

// The manager's part for one record: link statuses and frames go to the record whose
// current link reports; each is recorded.
class RecordDriver : public rendezvous_port {
public:
    // One received frame: the two lengths decoded from its head, and the raw bytes starting at
    // that head, so that two frames can be compared byte for byte.
    struct Frame {
        std::uint32_t head_length;
        std::uint32_t body_length;
        std::string bytes;
    };
    // Set by the fixture once the record exists. While it is null, reports are still recorded but
    // answered with vq_p2p_iot_router_empty.
    std::shared_ptr<iot_info> record;

    // The cases here look only at link statuses and frames, so the remaining calls of the port do
    // nothing.
    void start_check_online(const online_query&, const std::vector<std::string>&) override {}
    void set_sub_three(const std::string&, const std::string&) override {}
    void update_stun_parallel_count(std::uint32_t, std::uint32_t) override {}

    int handle_session_iot_net_status(const std::string& code, const iot_link* link, client_status status) override
    {
        {
            // The lock covers only the recording. It is released before the record is called, so a
            // report made from within that call can take this non-recursive mutex again.
            std::lock_guard<std::mutex> lock(mutex_);
            statuses_.push_back(status);
        }
        // Comparing the link pointer as well as the code keeps a late report of a replaced link
        // away from the record. Such a report has already been recorded above, so counts include
        // it.
        if (!record || code != record->code() || record->link().get() != link)
            return vq_p2p_iot_router_empty;
        return record->handle_session_iot_net_status(status);
    }
    int handle_session_iot_msg(const std::string& code, const iot_link* link, const net_head& head) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The head is little endian: bytes 2 and 3 hold the head length, bytes 4 to 7 the body
            // length. Bytes 0x34 0x01 at offset 2 give 0x0134, that is 308. Byte 7 is widened to
            // unsigned before the shift by 24, so a value of 0x80 or more does not shift into the
            // sign bit of an int.
            frames_.push_back({std::uint32_t(head.data[2] | head.data[3] << 8),
                               std::uint32_t(head.data[4] | head.data[5] << 8 | head.data[6] << 16 |
                                             std::uint32_t(head.data[7]) << 24),
                               std::string(reinterpret_cast<const char*>(head.data), head.size)});
        }
        if (!record || code != record->code() || record->link().get() != link)
            return vq_p2p_iot_router_empty;
        return record->handle_session_iot_msg(&head);
    }

    std::vector<client_status> statuses() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }
    std::size_t count(client_status s) const
    {
        // Works on the copy from statuses(), which takes the lock itself; locking here as well
        // would deadlock.
        const auto all = statuses();
        return std::size_t(std::count(all.begin(), all.end(), s));
    }
    std::vector<Frame> frames() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<client_status> statuses_;
    std::vector<Frame> frames_;
};

// Builds the whole scene for a case: namespace, certificate, simulated router, recording driver
// and record. The record and its links live on the loop thread while the test body runs on its
// own, so the helpers below post every call on the record to the loop.
class SessionIot : public HttpsFixture {
protected:
    void SetUp() override
    {
        static int s_cases = 0;
        // A skip raised inside a helper returns only from that helper, so SetUp has to ask
        // IsSkipped() and leave by itself, here and after the base class.
        SkipUnlessFirstCaseIn(ns_, s_cases);
        if (IsSkipped())
            return;
        ASSERT_TRUE(ns_.AddAddressB(kSecondAddrB)) << ns_.why();
        // From here on the router's host name resolves to its side of the pair, so a lookup of
        // kHostC reaches the simulated router without any real DNS.
        ASSERT_TRUE(ns_.EnterWithHosts({{p2ptest::NetnsPair::kAddrB, kHostC}})) << ns_.why();
        HttpsFixture::SetUp();
        if (IsSkipped())
            return;
        // The certificate names kHostC as its DNS name, matching the name the link connects with.
        // The CA comes from the base fixture, so this has to follow its SetUp.
        ASSERT_TRUE(ca_->MakeSigned("router", std::string("DNS:") + kHostC));
        // Each case gets an empty cache directory of its own, so an address list stored by another
        // run cannot make a lookup unnecessary. The directory is kept until the end of TearDown.
        cache_ = std::make_unique<vqtest::TempDir>();
        global_config::instance().set_cache_directory(cache_->path());
        router_ = std::make_unique<IotRouter>(ca_->cert("router"), ca_->key("router"), ns_.InB({}), "0.0.0.0", 443,
                                              std::vector<std::string>{p2ptest::NetnsPair::kAddrB, kSecondAddrB});
        ASSERT_TRUE(router_->ok());
        driver_ = std::make_shared<RecordDriver>();
        set_rendezvous_port(driver_);
        // Runs for each link the record asks for, replacements included, and copies the timing
        // members at that moment. A case can therefore still change them after SetUp, as long as
        // it does so before its first Subscribe. The lambda holds this fixture's pointer, which is
        // why TearDown removes the factory.
        set_iot_link_factory([this](io_context& ctx, const std::string& code) -> std::shared_ptr<iot_link> {
            auto link = std::make_shared<session_iot>(ctx, code);
            link->tick = tick;
            link->heartbeat_interval = heartbeat;
            link->recv_timeout = recv_timeout;
            link->conn_timeout = conn_timeout;
            std::lock_guard<std::mutex> lock(links_mutex_);
            links_.push_back(link);
            return link;
        });
        domain_search::instance().add(kAddressC);
        // The record's code is "ABC", the leading part of the ids the cases use, such as ABC123.
        // The driver compares this code with the one a link reports.
        record_ = std::make_shared<iot_info>("ABC", kAddressC);
        // A short delay before a closed link is replaced, so that the cases waiting for a second
        // link see it well within their time limits.
        record_->replace_delay_ms = 300;
        driver_->record = record_;
    }
    // Takes things down from the inside out: the record is cleared on its loop first, then the
    // global port and factory are unset so that nothing reaches this fixture any more, and only
    // then do the router, record and driver go. It also runs after a skipped or failed SetUp,
    // hence the check for a null record.
    void TearDown() override
    {
        if (record_)
            OnLoop([&] { record_->clear(); });
        set_rendezvous_port(nullptr);
        set_iot_link_factory(nullptr);
        router_.reset();
        HttpsFixture::TearDown();
        record_.reset();
        driver_.reset();
        cache_.reset();
    }

    static io_context& Loop() { return io_context_pool<net_context_tag>::instance().first(); }
    // Callers capture locals by reference and read them on the next line, so they depend on
    // sync_post returning only after the task has run.
    static void OnLoop(const std::function<void()>& task) { Loop().sync_post(task, __func__, __LINE__); }

    int Subscribe(const std::string& did, std::uint32_t sid, const std::shared_ptr<p2ptest::RecordingSession>& s)
    {
        // Starts at 1 so that a task that did not run cannot pass for the success value 0.
        int r = 1;
        OnLoop([&] { r = record_->subscribe_did(did, sid, s, Loop(), 1); });
        return r;
    }
    // Sends a request with an empty JSON object through the record. The sequence number travels in
    // the frame's "via" list and comes back to the callback as info.seq, which is how an answer
    // finds its call.
    int Call(std::uint32_t seq, const std::string& path, std::function<void(const sess_callback_info&)> cb)
    {
        call_param p;
        p.act = "req";
        p.msg = path;
        p.body = "{}";
        p.did = "ABC123";
        p.callback = std::move(cb);
        int r = 1;
        OnLoop([&] { r = record_->call(seq, std::move(p), Loop()); });
        return r;
    }
    // Returns a copy in order of creation, so index 0 is the first link even after it was
    // replaced, and the caller needs no lock.
    std::vector<std::shared_ptr<session_iot>> Links()
    {
        std::lock_guard<std::mutex> lock(links_mutex_);
        return links_;
    }
    std::size_t Readies() { return router_->Events("ready").size(); }
    bool LogHas(const std::string& text)
    {
        // Polls because the log line may reach the file later than the status that a case has just
        // waited for.
        return p2ptest::WaitFor([&] { return p2ptest::ReadFile(v1_log_path()).find(text) != std::string::npos; },
                                10s);
    }

    // The last three are plain millisecond counts. With a time-out checked on the tick, it can be
    // noticed up to about one tick late, so cases with short time-outs shorten the tick too.
    std::chrono::milliseconds tick{1000};
    std::uint32_t heartbeat = 10000;
    std::uint32_t recv_timeout = 25000;
    std::uint32_t conn_timeout = 15000;

    p2ptest::NetnsPair ns_;
    std::unique_ptr<vqtest::TempDir> cache_;
    std::unique_ptr<IotRouter> router_;
    std::shared_ptr<RecordDriver> driver_;
    std::shared_ptr<iot_info> record_;
    // Guards links_, which the factory fills while the test thread reads it.
    std::mutex links_mutex_;
    // Holds every link the factory made, so a replaced link can still be asked for its counters.
    std::vector<std::shared_ptr<session_iot>> links_;
};

TEST(SessionIotText, EndpointTextHidesTheMiddleOfTheAddress)
{
    // The text before the first separator and after the last one stay, with the port behind an
    // underscore. Dots and colons both count as separators, so fe80::1:2 keeps fe80 and 2. A text
    // with no separator, or with only one as in a.b, becomes "null".
    EXPECT_EQ(session_iot::endpoint_text("10.20.30.40", 443), "10***40_443");
    EXPECT_EQ(session_iot::endpoint_text("10.1.2.3", 443), "10***3_443");
    EXPECT_EQ(session_iot::endpoint_text("fe80::1:2", 8443), "fe80***2_8443");
    EXPECT_EQ(session_iot::endpoint_text("localhost", 1), "null_1");
    EXPECT_EQ(session_iot::endpoint_text("a.b", 7), "null_7");
}

TEST_F(SessionIot, AnUnknownAddressIsLookedUpOnceThenTheLinkSubscribesOverTls)
{
    auto session = std::make_shared<p2ptest::RecordingSession>();
    // The device is set online before the subscription, so the first report must carry code 0.
    ASSERT_TRUE(router_->Device("ABC123", 1));
    // The state is not known yet when the call returns; the real answer arrives later as a report
    // to the session.
    EXPECT_EQ(Subscribe("ABC123", 5, session), vq_p2p_uninitialized);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session->reports().empty(); }, 15s));
    EXPECT_EQ(session->reports()[0], (p2ptest::OnlineReport{0, 0, 0}));

    const auto lookups = router_->Events("lookup");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0]["line"].asString(), "GET /out HTTP/1.1");
    EXPECT_EQ(lookups[0]["host"].asString(), kHostC);
    ASSERT_EQ(Links().size(), 1u);
    // The link's counter is read on the loop, the thread that the link works on.
    OnLoop([&] { EXPECT_EQ(Links()[0]->lookups(), 1u); });

    // The ClientHello: the private extension with the single byte "C" and the router host
    // as server name.
    const auto hellos = router_->Events("hello");
    ASSERT_EQ(hellos.size(), 1u);
    bool has_private = false;
    for (const Json::Value& t : hellos[0]["extensions"])
        has_private |= t.asUInt() == 65330;
    EXPECT_TRUE(has_private);
    // The router gives the extension's content as hex: 0x43 is the letter C.
    EXPECT_EQ(hellos[0]["private"].asString(), "43");
    EXPECT_EQ(hellos[0]["sni"].asString(), kHostC);

    const auto subs = router_->Frames("/usr/sub_dev_state");
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0]["head"]["act"].asString(), "req");
    // A subscription carries no "via", unlike a call, whose sequence number is in it.
    EXPECT_FALSE(subs[0]["head"].isMember("via"));
    // Compared byte for byte, tabs and line breaks included, so a change of the JSON writer's
    // style fails here.
    EXPECT_EQ(subs[0]["body"].asString(), "{\n\t\"did\" : \n\t[\n\t\t\"ABC123\"\n\t]\n}");
    EXPECT_EQ(driver_->count(client_status::send_ready), 1u);

    // Offline from the router reaches the session as -22.
    ASSERT_TRUE(router_->Device("ABC123", 0));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return session->reports().size() >= 2; }, 10s));
    EXPECT_EQ(session->reports()[1], (p2ptest::OnlineReport{vq_p2p_id_offline, 0, 0}));
    // The offline notice came over the existing link and caused no further lookup.
    EXPECT_EQ(router_->Events("lookup").size(), 1u);
}

TEST_F(SessionIot, AKnownAddressConnectsWithoutALookup)
{
    const std::string list = std::string(R"({"ip_list":[")") + p2ptest::NetnsPair::kAddrB + R"(",")" + kSecondAddrB +
                             R"("],"port":)" + std::to_string(router_->router_port()) + "}";
    // Has to come before Subscribe: the stored list is what makes the address known. The port is
    // taken from the running router, so the link goes straight to it.
    ASSERT_TRUE(domain_search::instance().init_cache(kAddressC, list.data(), list.size(), false));
    auto session = std::make_shared<p2ptest::RecordingSession>();
    EXPECT_EQ(Subscribe("ABC123", 5, session), vq_p2p_uninitialized);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session->reports().empty(); }, 15s));
    // Checked from both ends: the router saw no lookup and the link counted none.
    EXPECT_EQ(router_->Events("lookup").size(), 0u);
    OnLoop([&] { EXPECT_EQ(Links()[0]->lookups(), 0u); });
    EXPECT_TRUE(LogHas("<domain_search>, with_endpoint_exist"));
}

TEST_F(SessionIot, TsharkSeesTheExtensionAndTheServerNameInTheClientHello)
{
    if (!vqtest::HaveProgram("tshark"))
        GTEST_SKIP() << "tshark is not installed";
    // Decoded live, one line per ClientHello, flushed at once.
    const std::string port = std::to_string(router_->router_port());
    // Captures on the router's end of the pair. The -d option makes tshark decode this port as
    // TLS, which it would not assume from the number, and the filter keeps only handshake type 1,
    // the ClientHello.
    auto tshark = std::make_unique<vq_p2p_test::child_process>(ns_.InB(
        {"tshark", "-l", "-i", ns_.veth_b(), "-f", "tcp port " + port, "-d", "tcp.port==" + port + ",tls", "-Y",
         "tls.handshake.type == 1", "-T", "fields", "-e", "tls.handshake.extension.type", "-e",
         "tls.handshake.extensions_server_name"}));
    ASSERT_TRUE(tshark->started());
    // Subscribing before the capture is up could let the only ClientHello pass unseen.
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return tshark->all_output(50).find("Capturing on") != std::string::npos; }, 60s))
        << tshark->all_output();
    auto session = std::make_shared<p2ptest::RecordingSession>();
    Subscribe("ABC123", 5, session);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session->reports().empty(); }, 15s));
    // The capture may start a moment after tshark says so: when it missed the first
    // ClientHello, the router closes the link and its replacement sends another.
    std::string fields;
    bool seen = false;
    // Each attempt waits up to 5 s for a line. After a miss, closing the link forces a new
    // handshake, so up to four waits are made before the case fails.
    for (int attempt = 0; attempt < 4 && !seen; ++attempt) {
        seen = tshark->read_line(fields, 5000);
        if (!seen)
            ASSERT_TRUE(router_->Fault("close"));
    }
    ASSERT_TRUE(seen) << tshark->all_output();
    // No packet limit was given, so tshark would keep capturing until it is stopped.
    tshark->terminate();
    // Extension types as a comma-separated list, then the server name.
    const std::string types = "," + fields.substr(0, fields.find('\t')) + ",";
    // The commas added at both ends let the search match a whole entry wherever it stands:
    // "10,65330" becomes ",10,65330,", while 165330 would not match.
    EXPECT_NE(types.find(",65330,"), std::string::npos) << fields;
    EXPECT_NE(fields.find(std::string("\t") + kHostC), std::string::npos) << fields;
}

// Frames dispatch alike whether the router writes them one byte per write or several in
// one write; eight zero bytes are a heartbeat.
TEST_F(SessionIot, FramesDispatchAlikeWhateverTheirWrites)
{
    auto session = std::make_shared<p2ptest::RecordingSession>();
    Subscribe("ABC123", 5, session);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session->reports().empty(); }, 15s));
    // The answer with via 77 belongs to no call made in this case; it still has to be delivered as
    // a frame like the others.
    const std::vector<std::pair<std::string, std::string>> frames = {
        {"", ""},
        {R"({"msg":"/usr/sub_dev_state","act":"notify","ret":"ok"})", R"([{"did":"ABC123","online":1}])"},
        {R"({"msg":"/iot/p2p/relay","act":"resp","ret":"ok","via":[77]})", R"({"relay":"x"})"},
        {"", ""},
    };
    auto pushed_from = [&](std::size_t first) {
        std::vector<std::string> out;
        const auto all = driver_->frames();
        for (std::size_t i = first; i < all.size(); ++i)
            out.push_back(all[i].bytes);
        return out;
    };
    // Taken before the push, so the answer to the subscription and anything else received earlier
    // stays out of the comparison.
    const std::size_t before_batch = driver_->frames().size();
    ASSERT_TRUE(router_->Push(frames));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return driver_->frames().size() >= before_batch + 4; }, 10s));
    const std::vector<std::string> batch = pushed_from(before_batch);

    // Switched only after the first batch has fully arrived, so the two rounds differ in nothing
    // but the size of the writes.
    ASSERT_TRUE(router_->Mode("one_byte", true));
    const std::size_t before_bytes = driver_->frames().size();
    ASSERT_TRUE(router_->Push(frames));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return driver_->frames().size() >= before_bytes + 4; }, 10s));
    EXPECT_EQ(pushed_from(before_bytes), batch);
    ASSERT_EQ(batch.size(), 4u);
    // A heartbeat is handed on as a frame too: a bare head of eight zero bytes, both lengths 0.
    EXPECT_EQ(batch[0], std::string(8, '\0'));
    EXPECT_EQ(batch[3], std::string(8, '\0'));
    EXPECT_EQ(driver_->count(client_status::close), 0u);
}

// Hostile heads stop the link with their code before the announced bytes arrive; the link
// is replaced and resends the subscription and the pending calls.
struct HostileCase {
    // The name passed to the router's Fault(), which also becomes the name of the test case.
    const char* fault;
    const char* log_text;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would show the
// struct as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.fault;
}

class SessionIotHostile : public SessionIot, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(SessionIotHostile, StopsTheLinkWhichComesBackWithWhatIsPending)
{
    auto session = std::make_shared<p2ptest::RecordingSession>();
    Subscribe("ABC123", 5, session);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session->reports().empty(); }, 15s));
    ASSERT_TRUE(router_->Script("/iot/p2p/relay", Json::Value(Json::arrayValue))); // never answered
    std::atomic<int> answers{0};
    ASSERT_EQ(Call(9, "/iot/p2p/relay", [&](const sess_callback_info&) { ++answers; }), 0);
    // The call must have reached the router before the fault, or a count of two further down would
    // not prove that it was sent again.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return router_->Frames("/iot/p2p/relay").size() == 1; }, 10s));

    ASSERT_TRUE(router_->Fault(GetParam().fault));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return driver_->count(client_status::close) >= 1; }, 10s));
    EXPECT_TRUE(LogHas(GetParam().log_text));
    // Replaced: a second link subscribes again and resends the pending call.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return router_->Frames("/iot/p2p/relay").size() == 2; }, 15s));
    const auto subs = router_->Frames("/usr/sub_dev_state");
    ASSERT_EQ(subs.size(), 2u);
    // Different link numbers show that the second subscription came over a new connection and was
    // not repeated on the old one.
    EXPECT_NE(subs[0]["link"].asInt(), subs[1]["link"].asInt());
    const auto relays = router_->Frames("/iot/p2p/relay");
    // The resent call keeps its sequence number 9, so an answer on the new link would still find
    // the waiting callback.
    EXPECT_EQ(relays[1]["head"]["via"][0].asUInt(), 9u);
    EXPECT_EQ(relays[1]["link"].asInt(), subs[1]["link"].asInt());
    // Losing the link neither answers nor fails the call: the callback has not run and the record
    // still holds it as pending.
    EXPECT_EQ(answers.load(), 0);
    OnLoop([&] { EXPECT_EQ(record_->pending_calls(), 1u); });
}

// Four faults are caught while unpacking and log its code; "close" sends nothing wrong, so it
// shows up as the end of the session instead. The suffix of each test name is the fault, which
// works because GoogleTest accepts letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Faults, SessionIotHostile,
                         ::testing::Values(HostileCase{"huge_head", "<unpacker> err, ret:-39"},
                                           HostileCase{"overflow", "<unpacker> err, ret:-39"},
                                           HostileCase{"non_json", "<unpacker> err, ret:-3"},
                                           HostileCase{"no_ret", "<unpacker> err, ret:-47"},
                                           HostileCase{"close", "<start_session> err"}),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.fault); });

TEST_F(SessionIot, MembersOfWrongTypesLeaveTheLinkAndRecordUsable)
{
    auto session = std::make_shared<p2ptest::RecordingSession>();
    Subscribe("ABC123", 5, session);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session->reports().empty(); }, 15s));
    ASSERT_TRUE(router_->Fault("wrong_types"));
    // Frames without the required texts end the link (-47); it comes back and works.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Readies() >= 2; }, 15s));
    std::atomic<int> answers{0};
    // Only an answer without an error and with the call's own number 4 counts, so a failed call
    // leaves the counter at 0 and the wait below runs out.
    ASSERT_EQ(Call(4, "/iot/p2p/punch/log", [&](const sess_callback_info& info) {
                  if (info.error == nullptr && info.seq == 4)
                      ++answers;
              }),
              0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return answers.load() == 1; }, 10s));
    // The session has still heard just once: subscribing again on the new link brought no second
    // report.
    EXPECT_EQ(session->reports().size(), 1u);
}

// Time-outs through the link's members, on a 100 ms tick: heartbeats at multiples of the
// interval from the link's start, "recv_time_out" after silence.
TEST_F(SessionIot, HeartbeatsAtMultiplesOfTheIntervalAndSilenceEndsTheLink)
{
    tick = 100ms;
    heartbeat = 1000;
    // With beats due at 1000 and 2000 ms and the end at about 2500 ms, two are expected. The check
    // below allows a third for timing slack.
    recv_timeout = 2500;
    ASSERT_TRUE(router_->Mode("stall", true)); // records, never answers
    auto session = std::make_shared<p2ptest::RecordingSession>();
    Subscribe("ABC123", 5, session);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return driver_->count(client_status::close) >= 1; }, 15s));
    EXPECT_TRUE(LogHas("recv_time_out"));
    const auto beats = router_->Events("heartbeat");
    ASSERT_GE(beats.size(), 2u);
    EXPECT_LE(beats.size(), 3u);
    const double gap = beats[1]["time"].asDouble() - beats[0]["time"].asDouble();
    // Router times are in seconds. The bounds leave room around the 1 s interval for the 100 ms
    // tick and scheduling delays.
    EXPECT_GT(gap, 0.8);
    EXPECT_LT(gap, 1.3);
    EXPECT_TRUE(session->reports().empty());
}

TEST_F(SessionIot, ARouterThatNeverAnswersTlsEndsWithTheConnectionTimeOut)
{
    tick = 100ms;
    conn_timeout = 1500;
    // The router takes the TCP connection but leaves the handshake unanswered, so the connection
    // time-out has to cover TLS as well as connecting.
    ASSERT_TRUE(router_->Mode("no_tls", true));
    auto session = std::make_shared<p2ptest::RecordingSession>();
    const auto begin = std::chrono::steady_clock::now();
    Subscribe("ABC123", 5, session);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return driver_->count(client_status::close) >= 1; }, 15s));
    // One tick less than the 1500 ms set above, as the time-out is only noticed on a tick. The
    // upper limit is the 15 s wait.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1400ms);
    EXPECT_TRUE(LogHas("conn_time_out"));
    EXPECT_EQ(driver_->count(client_status::send_ready), 0u);
    EXPECT_GE(router_->Events("connect").size(), 1u);
}

TEST_F(SessionIot, ALookupRefusedWith403MarksTheRouterRefused)
{
    ASSERT_TRUE(router_->Mode("lookup", "403"));
    auto session = std::make_shared<p2ptest::RecordingSession>();
    // The refusal is not known yet at this point, so the call returns as for any new subscription
    // and the error follows as a report.
    EXPECT_EQ(Subscribe("ABC123", 5, session), vq_p2p_uninitialized);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session->reports().empty(); }, 15s));
    EXPECT_EQ(session->reports()[0], (p2ptest::OnlineReport{vq_p2p_iot_error, 0, 0}));
    EXPECT_EQ(driver_->count(client_status::http_403), 1u);
    OnLoop([&] { EXPECT_EQ(record_->router_state(), kRouterStateRefused); });
    // Once the router is marked refused, a new id fails at once with the error as return value,
    // without waiting for a report.
    EXPECT_EQ(Subscribe("ABC124", 6, session), vq_p2p_iot_error);
    EXPECT_EQ(router_->Events("connect").size(), 0u);
}

TEST_F(SessionIot, ALookupWithoutAddressesReportsCloseAndTheLinkIsReplaced)
{
    ASSERT_TRUE(router_->Mode("lookup", "empty"));
    auto session = std::make_shared<p2ptest::RecordingSession>();
    Subscribe("ABC123", 5, session);
    // A second lookup can only follow if the first link ended and its replacement tried again.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return router_->Events("lookup").size() >= 2; }, 15s));
    EXPECT_GE(driver_->count(client_status::close), 1u);
    EXPECT_GE(Links().size(), 2u);
    EXPECT_TRUE(LogHas("domain_search_with_new_one_end_failed"));
    // Addresses again: the next replacement connects.
    ASSERT_TRUE(router_->Mode("lookup", "ok"));
    ASSERT_TRUE(router_->Device("ABC123", 1));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session->reports().empty(); }, 15s));
    // This is the first report of all, so the failed lookups before it told the session nothing,
    // unlike a 403, which is reported as an error.
    EXPECT_EQ(session->reports()[0].code, 0);
}

} // namespace

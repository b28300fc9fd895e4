// The router record over a recording stand-in link, fed router frames built by the test
// peers' codec (peers/v1_codec.py) and read back by it: subscriptions and online reports,
// calls and their replies, link replacement and resending, refusal by the router, and
// frames the record must refuse or skip.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/iot_stand_ins.h"
#include "support/v1_codec.h"
#include "v1/common/io_context.h"
#include "v1/iot/iot_info.h"

namespace {

using namespace vq_p2p_v1;
using p2ptest::CodecParseRouter;
using p2ptest::CodecRawRouterFrame;
using p2ptest::CodecRouterFrame;
using p2ptest::OnlineReport;
using p2ptest::RecordingLink;
using p2ptest::RecordingSession;

const char* kAddress = "p2pC.routers.test/out";

// The view points into the frame without owning it, so the frame must live until the call returns;
// a temporary passed by a test does, as it lasts to the end of the full expression.
int Feed(iot_info& record, const std::string& frame)
{
    net_head head{reinterpret_cast<const unsigned char*>(frame.data()), frame.size()};
    return record.handle_session_iot_msg(&head);
}

// The three members that the record demands as text in every head. Tests for refused frames start
// from this and remove or overwrite one of them.
Json::Value Head(const std::string& msg, const std::string& act, const std::string& ret)
{
    Json::Value h(Json::objectValue);
    h["msg"] = msg;
    h["act"] = act;
    h["ret"] = ret;
    return h;
}

// A reply finds its call through the sequence number in the "via" array, not through the message
// path.
Json::Value Reply(std::uint32_t seq, const std::string& msg = "/iot/p2p/punch")
{
    Json::Value h = Head(msg, "rsp", "ok");
    h["via"].append(seq);
    return h;
}

// Builds the frame by which a router tells online states. {{"ABC123", 1}} gives the body
// [{"did":"ABC123","online":1}] under an accepted head.
std::string Notification(const std::vector<std::pair<std::string, int>>& states)
{
    Json::Value body(Json::arrayValue);
    for (const auto& [did, online] : states) {
        Json::Value e;
        e["did"] = did;
        e["online"] = online;
        body.append(e);
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return CodecRouterFrame(Head("/usr/sub_dev_state", "ntf", "ok"), Json::writeString(w, body));
}

// Every callback adds one entry to each of the four vectors, so the same index belongs to the same
// answer and the sizes tell how often a call was answered.
struct CallLog {
    std::vector<std::uint32_t> seqs;
    std::vector<std::string> heads, bodies, errors;
};

// Without a log the callback stays empty, which is a different kind of call to the record: nobody
// waits for its answer, so it is dropped once it is written.
call_param Call(const std::string& msg, std::shared_ptr<CallLog> log, const std::string& body = "{}")
{
    call_param p;
    p.act = "req";
    p.msg = msg;
    p.body = body;
    p.did = "ABC123";
    if (log) {
        // The lambda shares ownership of the log, so it can be called for as long as the record
        // keeps the call. Head and body come as pointer and length and are copied; a null pointer
        // is noted as "<null>" to keep it apart from an empty text.
        p.callback = [log](const sess_callback_info& info) {
            log->seqs.push_back(info.seq);
            log->heads.push_back(info.head ? std::string(info.head, info.head_length) : "<null>");
            log->bodies.push_back(info.body ? std::string(info.body, info.body_length) : "<null>");
            log->errors.push_back(info.error ? info.error : "<null>");
        };
    }
    return p;
}

// The links come from a recording factory and the manager is a recording one, so a test plays the
// router itself: it makes a link ready, looks at the frames sent and feeds answers back through
// Feed.
class IotInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager_ = std::make_shared<p2ptest::RecordingManager>();
        set_rendezvous_port(manager_);
    }
    void TearDown() override { set_rendezvous_port(nullptr); }

    // Needs a subscription or call made beforehand, since that is what creates the link. It acts
    // on the newest link, so after a replacement it returns the second one.
    std::shared_ptr<RecordingLink> ReadyLink(iot_info& record)
    {
        auto link = links_.last();
        // The link's own status is changed before the record is told, so that both agree by the
        // time the record writes out what was waiting.
        link->set_status(client_status::send_ready);
        record.handle_session_iot_net_status(client_status::send_ready);
        return link;
    }

    // Declared first and therefore destroyed last, after the factory scope and the manager.
    io_context ctx_;
    p2ptest::LinkFactoryScope links_;
    std::shared_ptr<p2ptest::RecordingManager> manager_;
};

// The first id starts the link, and ids that arrive before it is ready are gathered into a single
// frame. The return value -37 means that the id was taken but its state is not known yet.
TEST_F(IotInfo, FirstSubscriptionStartsOneLinkAndOneSortedFrame)
{
    iot_info record("ABC", kAddress);
    auto s1 = std::make_shared<RecordingSession>();
    auto s2 = std::make_shared<RecordingSession>();
    EXPECT_EQ(record.subscribe_did("ABC123", 1, s1, ctx_, 1), -37);
    ASSERT_EQ(links_.links().size(), 1u);
    auto link = links_.last();
    EXPECT_EQ(link->name(), "ABC");
    EXPECT_EQ(link->router_domain, kAddress);
    EXPECT_EQ(link->ssl, std::make_tuple(true, true, true, std::string("C")));
    EXPECT_TRUE(link->record_local_address);
    // The first link starts without delay; a replacement link gets replace_delay_ms here.
    EXPECT_EQ(link->starts, (std::vector<std::pair<std::string, unsigned>>{{"subscribe_did_start", 0}}));
    // A second id before the link is ready: no second link, nothing sent yet.
    EXPECT_EQ(record.subscribe_did("ABC0", 2, s2, ctx_, 1), -37);
    EXPECT_EQ(links_.links().size(), 1u);
    EXPECT_TRUE(link->sent.empty());

    ReadyLink(record);
    ASSERT_EQ(link->sent.size(), 1u);
    // Subscriptions are labelled seq_0, while calls carry their own sequence number.
    EXPECT_EQ(link->sent_desc[0], "seq_0");
    const Json::Value frame = CodecParseRouter(link->sent[0]);
    ASSERT_TRUE(frame.isObject());
    EXPECT_EQ(frame["reserved"].asInt(), 0);
    Json::Value head;
    head["act"] = "req";
    head["msg"] = "/usr/sub_dev_state";
    EXPECT_EQ(frame["head"], head);
    Json::Value body;
    Json::CharReaderBuilder b;
    std::string errors;
    // The body travels as text inside the frame, so it is parsed a second time and compared by
    // value, which leaves spacing and member order out of the check.
    std::istringstream in(frame["body"].asString());
    ASSERT_TRUE(Json::parseFromStream(b, in, &body, &errors));
    Json::Value ids(Json::arrayValue);
    // ABC0 was subscribed second but comes first: the frame lists the ids in sorted order, and '0'
    // sorts before '1'.
    ids.append("ABC0");
    ids.append("ABC123");
    EXPECT_EQ(body["did"], ids);
    EXPECT_TRUE(s1->reports().empty());
}

// States are given as codes: 0 is online, -22 offline and -37 asked for but unknown. A session
// hears a state when it changes, not each time the router repeats it.
TEST_F(IotInfo, OnlineReportedOnceOfflineLater)
{
    iot_info record("ABC", kAddress);
    auto s1 = std::make_shared<RecordingSession>();
    ASSERT_EQ(record.subscribe_did("ABC123", 1, s1, ctx_, 1), -37);
    auto link = ReadyLink(record);
    const std::string online = Notification({{"ABC123", 1}});
    EXPECT_EQ(Feed(record, online), 0);
    // The same notification again is accepted but changes nothing, so the list below still holds
    // one report.
    EXPECT_EQ(Feed(record, online), 0);
    EXPECT_EQ(s1->reports(), (std::vector<OnlineReport>{{0, 0, 0}}));
    EXPECT_EQ(record.online_state("ABC123"), 0);

    // A second session on the known id: the state at once, no frame.
    auto s2 = std::make_shared<RecordingSession>();
    const std::size_t frames = link->sent.size();
    // The returned 0 is itself the answer, and no report follows it. This is why the first entry
    // in the reports of s2 is the later offline.
    EXPECT_EQ(record.subscribe_did("ABC123", 2, s2, ctx_, 1), 0);
    EXPECT_EQ(link->sent.size(), frames);

    EXPECT_EQ(Feed(record, Notification({{"ABC123", 0}})), 0);
    EXPECT_EQ(s1->reports(), (std::vector<OnlineReport>{{0, 0, 0}, {-22, 0, 0}}));
    EXPECT_EQ(s2->reports(), (std::vector<OnlineReport>{{-22, 0, 0}}));
    // An id nobody asked for is kept in the table and reported to nobody; "online" 2 is
    // offline.
    EXPECT_EQ(Feed(record, Notification({{"ABC777", 2}})), 0);
    EXPECT_EQ(record.online_state("ABC777"), -22);

    // An unsubscribed session hears nothing more; the id stays in the table.
    record.unsubscribe_did("ABC123", 1);
    EXPECT_EQ(Feed(record, Notification({{"ABC123", 1}})), 0);
    // The first session stays at its two earlier reports while the second one hears the change.
    EXPECT_EQ(s1->reports().size(), 2u);
    EXPECT_EQ(s2->reports().back(), (OnlineReport{0, 0, 0}));
    EXPECT_EQ(record.online_state("ABC123"), 0);
}

// The last argument of subscribe_did shapes the offline report. The session that passed 3 gets
// that count and the record's id along with -22, which lets it tell the answers of several records
// apart; the one that passed 1 gets zeros there.
TEST_F(IotInfo, MultiRouterQueriesHearOfflineWithCountAndRecordId)
{
    iot_info record("ABm", "p2pm.routers.test/out");
    auto three = std::make_shared<RecordingSession>();
    auto one = std::make_shared<RecordingSession>();
    ASSERT_EQ(record.subscribe_did("AB9123", 1, three, ctx_, 3), -37);
    ASSERT_EQ(record.subscribe_did("AB9123", 2, one, ctx_, 1), -37);
    ReadyLink(record);
    EXPECT_EQ(Feed(record, Notification({{"AB9123", 0}})), 0);
    EXPECT_EQ(three->reports(), (std::vector<OnlineReport>{{-22, 3, record.unique_id()}}));
    EXPECT_EQ(one->reports(), (std::vector<OnlineReport>{{-22, 0, 0}}));
    EXPECT_TRUE(manager_->sub_three().empty());
    // Online is plain, and a zero id online tells the manager its router code.
    EXPECT_EQ(Feed(record, Notification({{"AB9123", 1}, {"AB1234", 1}})), 0);
    EXPECT_EQ(three->reports().back(), (OnlineReport{0, 0, 0}));
    // The manager is told the id together with the name of this record, and only once the id is
    // online: the offline notification above left the list empty. AB1234 from the same frame is
    // not passed on.
    EXPECT_EQ(manager_->sub_three(), (std::vector<std::pair<std::string, std::string>>{{"AB9123", "ABm"}}));
    // A record seen by the manager when the session was subscribed later: the stored state.
    auto later = std::make_shared<RecordingSession>();
    EXPECT_EQ(record.subscribe_did("AB9123", 3, later, ctx_, 3), 0);
}

// A punch call stays pending after its first reply and leaves with the second; a relay call leaves
// with its first. Replies beyond that are accepted with 0 and dropped.
TEST_F(IotInfo, APunchCallIsAnsweredTwiceOthersOnce)
{
    iot_info record("ABC", kAddress);
    auto punch = std::make_shared<CallLog>();
    auto relay = std::make_shared<CallLog>();
    // With no link yet, the call creates one and waits. The 0 says that the call was taken, not
    // that it was sent.
    ASSERT_EQ(record.call(5, Call("/iot/p2p/punch", punch), ctx_), 0);
    auto link = ReadyLink(record);
    ASSERT_EQ(record.call(6, Call("/iot/p2p/relay", relay, ""), ctx_), 0);
    // A punch call is counted in both numbers, so one punch and one relay call make 2 and 1.
    EXPECT_EQ(record.pending_calls(), 2u);
    EXPECT_EQ(record.pending_punch_calls(), 1u);
    ASSERT_EQ(link->sent.size(), 2u); // the call pending at send_ready, then the new one
    EXPECT_EQ(link->sent_desc, (std::vector<std::string>{"seq_5", "seq_6"}));
    const Json::Value sent6 = CodecParseRouter(link->sent[1]);
    EXPECT_EQ(sent6["head"]["via"][0].asUInt(), 6u);
    EXPECT_EQ(sent6["head"]["did"].asString(), "ABC123");
    EXPECT_EQ(sent6["body"].asString(), "");

    const std::string reply5 = CodecRouterFrame(Reply(5), "{\"token\":1}");
    const std::string reply6 = CodecRouterFrame(Reply(6, "/iot/p2p/relay"), "");
    // Three rounds, one more than the punch call may hear: it is answered in rounds one and two,
    // the relay call in round one.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Feed(record, reply5), 0);
        EXPECT_EQ(Feed(record, reply6), 0);
    }
    EXPECT_EQ(punch->seqs, (std::vector<std::uint32_t>{5, 5}));
    EXPECT_EQ(punch->bodies, (std::vector<std::string>{"{\"token\":1}", "{\"token\":1}"}));
    EXPECT_EQ(punch->errors, (std::vector<std::string>{"<null>", "<null>"}));
    EXPECT_NE(punch->heads[0].find("\"via\""), std::string::npos);
    EXPECT_EQ(relay->seqs, (std::vector<std::uint32_t>{6}));
    // An empty body reaches the callback as a null pointer, not as a text of length zero.
    EXPECT_EQ(relay->bodies, (std::vector<std::string>{"<null>"}));
    EXPECT_EQ(record.pending_calls(), 0u);
    EXPECT_EQ(record.pending_punch_calls(), 0u);
}

TEST_F(IotInfo, DispatchRefusesAndSkips)
{
    iot_info record("ABC", kAddress);
    auto s = std::make_shared<RecordingSession>();
    ASSERT_EQ(record.subscribe_did("ABC123", 1, s, ctx_, 1), -37);
    ReadyLink(record);
    auto log = std::make_shared<CallLog>();
    // Call 5 and the subscription to ABC123 are the targets that the frames below aim at, so a
    // frame taken by mistake would show up in the log or in the reports.
    ASSERT_EQ(record.call(5, Call("/iot/p2p/relay", log), ctx_), 0);

    Json::Value no_ret = Head("/iot/p2p/relay", "rsp", "");
    no_ret.removeMember("ret");
    no_ret["via"].append(5);
    Json::Value empty_msg = Reply(5);
    empty_msg["msg"] = "";
    Json::Value ret_number = Reply(5);
    ret_number["ret"] = 200;
    auto via = [](const Json::Value& v) {
        Json::Value h = Head("/iot/p2p/relay", "rsp", "ok");
        h["via"] = v;
        return h;
    };
    Json::Value via_text(Json::arrayValue);
    via_text.append("5");
    Json::Value via_negative(Json::arrayValue);
    via_negative.append(-1);
    Json::Value via_wide(Json::arrayValue);
    // Cut to 32 bits this number would be 5 and would answer the waiting call.
    via_wide.append(Json::UInt64(4294967296ull + 5));
    Json::Value via_float(Json::arrayValue);
    // Truncated to an integer this would be 5 as well.
    via_float.append(5.5);

    EXPECT_EQ(record.handle_session_iot_msg(nullptr), -1);
    // The return value tells how far a frame got: -3 when the head is not JSON, -47 when it is no
    // object or lacks a usable msg, act or ret, and 0 when the frame was fine as such, even if its
    // content was skipped. A bad "via" or a bad notification body falls into the last group.
    struct Row {
        const char* name;
        std::string frame;
        int ret;
    } rows[] = {
        {"heartbeat", std::string(8, '\0'), 0},
        {"not json", CodecRawRouterFrame("{\"msg\":", ""), -3},
        {"no ret", CodecRouterFrame(no_ret, ""), -47},
        {"empty msg", CodecRouterFrame(empty_msg, ""), -47},
        {"ret a number", CodecRouterFrame(ret_number, ""), -47},
        {"head not an object", CodecRawRouterFrame("[1,2]", ""), -47},
        {"body only", CodecRawRouterFrame("", "[{\"did\":\"ABC123\",\"online\":1}]"), 0},
        {"via text", CodecRouterFrame(via(via_text), ""), 0},
        {"via not an array", CodecRouterFrame(via(Json::Value("5")), ""), 0},
        {"via negative", CodecRouterFrame(via(via_negative), ""), 0},
        {"via past 32 bits", CodecRouterFrame(via(via_wide), ""), 0},
        {"via fraction", CodecRouterFrame(via(via_float), ""), 0},
        {"notification not ok", CodecRouterFrame(Head("/usr/sub_dev_state", "ntf", "fail"),
                                                 "[{\"did\":\"ABC123\",\"online\":1}]"), 0},
        {"notification not an array", CodecRouterFrame(Head("/usr/sub_dev_state", "ntf", "ok"),
                                                       "{\"did\":\"ABC123\",\"online\":1}"), 0},
        {"notification not json", CodecRouterFrame(Head("/usr/sub_dev_state", "ntf", "ok"), "[{"), 0},
        {"notification wrong types",
         CodecRouterFrame(Head("/usr/sub_dev_state", "ntf", "ok"),
                          R"([{"did":123,"online":1},{"did":"ABC123","online":"1"},{"did":"ABC123","online":true},
                              {"did":"","online":1},{"did":"ABC123"},"ABC123",7])"),
         0},
        {"other path", CodecRouterFrame(Head("/iot/other", "ntf", "ok"), "x"), 0},
    };
    for (const Row& r : rows) {
        // All rows feed the same record one after another, so a frame that upset its state would
        // also spoil the rows after it.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Feed(record, r.frame), r.ret);
    }
    // Nothing above answered the call or reported a state; the next frames are handled.
    EXPECT_TRUE(log->seqs.empty());
    EXPECT_TRUE(s->reports().empty());
    // Still waiting for a state: the malformed notifications that named ABC123 have not settled
    // it.
    EXPECT_EQ(record.online_state("ABC123"), -37);
    // A proper reply to the same call is delivered, which proves that the call was still pending
    // after all the bad ones.
    EXPECT_EQ(Feed(record, CodecRouterFrame(Reply(5, "/iot/p2p/relay"), "")), 0);
    EXPECT_EQ(log->seqs, (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(Feed(record, Notification({{"ABC123", 1}})), 0);
    EXPECT_EQ(s->reports(), (std::vector<OnlineReport>{{0, 0, 0}}));
    // A view shorter than its frame is refused.
    const std::string whole = Notification({{"ABC123", 0}});
    // One byte short of the frame; the record must notice this from the view's length instead of
    // reading past it. The report count below stays at 1, so the offline state inside was not
    // used.
    net_head cut{reinterpret_cast<const unsigned char*>(whole.data()), whole.size() - 1};
    EXPECT_EQ(record.handle_session_iot_msg(&cut), -1);
    EXPECT_EQ(s->reports().size(), 1u);
}

// After a close the record makes a new link by itself and, once that is ready, repeats the
// subscription and every unanswered call.
TEST_F(IotInfo, AClosedLinkIsReplacedAndResendsSubscriptionThenCallsInOrder)
{
    iot_info record("ABC", kAddress);
    record.replace_delay_ms = 40;
    auto s = std::make_shared<RecordingSession>();
    ASSERT_EQ(record.subscribe_did("ABC123", 1, s, ctx_, 1), -37);
    auto log = std::make_shared<CallLog>();
    // The calls are made in the order 9, 3, 7 but go out as 3, 7, 9, after the subscription: the
    // order follows the sequence number, not the time of the call.
    for (std::uint32_t seq : {9u, 3u, 7u})
        ASSERT_EQ(record.call(seq, Call(seq == 3 ? "/iot/p2p/punch" : "/iot/p2p/relay", log), ctx_), 0);
    auto first = ReadyLink(record);
    EXPECT_EQ(first->sent_desc, (std::vector<std::string>{"seq_0", "seq_3", "seq_7", "seq_9"}));

    first->set_status(client_status::close);
    record.handle_session_iot_net_status(client_status::close);
    ASSERT_EQ(links_.links().size(), 2u);
    auto second = links_.last();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->name(), "ABC");
    EXPECT_EQ(second->starts, (std::vector<std::pair<std::string, unsigned>>{{"call_param_start", 40}}));
    EXPECT_EQ(second->ssl, std::make_tuple(true, true, true, std::string("C")));
    EXPECT_TRUE(second->sent.empty());
    ReadyLink(record);
    EXPECT_EQ(second->sent_desc, (std::vector<std::string>{"seq_0", "seq_3", "seq_7", "seq_9"}));
    // Starts at 1 to pass over the subscription frame; the three calls are repeated byte for byte.
    for (std::size_t i = 1; i < second->sent.size(); ++i)
        EXPECT_EQ(second->sent[i], first->sent[i]);
    // Writing a call does not finish it. All three have a callback and no reply, so they would be
    // sent again on yet another link.
    EXPECT_EQ(record.pending_calls(), 3u);
    // The default delay is a member of 1000 ms.
    EXPECT_EQ(iot_info("X", "y").replace_delay_ms, 1000u);
}

// A punch call is held in two places, and cancelling has to clear both. It is cancelled before the
// link is ready, so nothing is written later and a late reply finds no one to answer.
TEST_F(IotInfo, CancelClearsBothMaps)
{
    iot_info record("ABC", kAddress);
    auto log = std::make_shared<CallLog>();
    ASSERT_EQ(record.call(5, Call("/iot/p2p/punch", log), ctx_), 0);
    EXPECT_EQ(record.pending_calls(), 1u);
    EXPECT_EQ(record.pending_punch_calls(), 1u);
    EXPECT_EQ(record.cancel(5), 0);
    EXPECT_EQ(record.pending_calls(), 0u);
    EXPECT_EQ(record.pending_punch_calls(), 0u);
    auto link = ReadyLink(record);
    EXPECT_TRUE(link->sent.empty());
    EXPECT_EQ(Feed(record, CodecRouterFrame(Reply(5), "")), 0);
    EXPECT_TRUE(log->seqs.empty());
}

// Such a call waits just as others do while the link is not ready, then leaves as soon as it is
// written. This holds for a punch call too, although one with a callback would stay for two
// replies.
TEST_F(IotInfo, ACallWithoutCallbackLeavesOnceWritten)
{
    iot_info record("ABC", kAddress);
    ASSERT_EQ(record.call(4, Call("/iot/p2p/punch/log", nullptr), ctx_), 0);
    ASSERT_EQ(record.call(8, Call("/iot/p2p/punch", nullptr), ctx_), 0);
    EXPECT_EQ(record.pending_calls(), 2u);
    auto link = ReadyLink(record);
    EXPECT_EQ(link->sent_desc, (std::vector<std::string>{"seq_4", "seq_8"}));
    EXPECT_EQ(record.pending_calls(), 0u);
    EXPECT_EQ(record.pending_punch_calls(), 0u);
    ASSERT_EQ(record.call(10, Call("/iot/p2p/relay/log", nullptr), ctx_), 0);
    // The link is already ready here, so the call is written and gone before call() returns.
    EXPECT_EQ(record.pending_calls(), 0u);
    EXPECT_EQ(link->sent_desc.back(), "seq_10");
    // A reply for it finds nothing.
    EXPECT_EQ(Feed(record, CodecRouterFrame(Reply(10, "/iot/p2p/relay/log"), "")), 0);
}

TEST_F(IotInfo, AHeadThatCannotBeSentFailsTheCallWithNothingSent)
{
    iot_info record("ABC", kAddress);
    auto link_ready = [&] {
        // This session ends with the lambda; it serves only to bring up a link.
        auto s = std::make_shared<RecordingSession>();
        record.subscribe_did("ABC123", 1, s, ctx_, 1);
        return ReadyLink(record);
    };
    auto link = link_ready();
    // Counted after the subscription went out, so any further frame would come from the failed
    // call.
    const std::size_t frames = link->sent.size();
    auto log = std::make_shared<CallLog>();
    call_param p = Call("/iot/p2p/punch", log);
    // An id of 70000 characters makes the head too large to be framed.
    p.did.assign(70000, 'd');
    // std::move by itself moves nothing. The record takes the parameters over only on success, so
    // after a failure p still holds its callback; the checks below depend on that.
    const int r = record.call(11, std::move(p), ctx_);
    EXPECT_EQ(r, -13);
    EXPECT_EQ(link->sent.size(), frames);
    EXPECT_EQ(record.pending_calls(), 0u);
    EXPECT_EQ(record.pending_punch_calls(), 0u);
    // The call stays with the caller, who reports the failure through its callback.
    ASSERT_TRUE(p.callback);
    // The sequence number went to call() as a separate argument, so it is set here for the
    // callback to report 11. fail() then turns the code -13 into its error text.
    p.seq = 11;
    p.fail(r);
    EXPECT_EQ(log->errors, (std::vector<std::string>{"vq_p2p_head_size_too_big"}));
    EXPECT_EQ(log->seqs, (std::vector<std::uint32_t>{11}));
}

// A 403 settles the subscriptions but not the calls. Sessions already waiting get a report of -25,
// later ones get -25 as the return value, and pending calls are neither answered nor dropped.
TEST_F(IotInfo, ARefusingRouterAnswersWaitingAndLaterSubscriptionsWithIotError)
{
    iot_info record("ABC", kAddress);
    auto waiting = std::make_shared<RecordingSession>();
    auto known = std::make_shared<RecordingSession>();
    ASSERT_EQ(record.subscribe_did("ABC123", 1, waiting, ctx_, 1), -37);
    auto log = std::make_shared<CallLog>();
    ASSERT_EQ(record.call(3, Call("/iot/p2p/relay", log), ctx_), 0);
    links_.last()->set_status(client_status::http_403);
    record.handle_session_iot_net_status(client_status::http_403);
    EXPECT_EQ(record.router_state(), 403);
    EXPECT_EQ(waiting->reports(), (std::vector<OnlineReport>{{-25, 0, 0}}));
    EXPECT_EQ(record.subscribe_did("ABC456", 2, known, ctx_, 1), -25);
    // The state 1 stands for an id that is not in the table, as opposed to -37 for one that is
    // waiting.
    EXPECT_EQ(record.online_state("ABC456"), 1); // nothing recorded
    EXPECT_EQ(record.pending_calls(), 1u);       // calls stay pending
    EXPECT_TRUE(log->seqs.empty());
}

TEST_F(IotInfo, NoLinkCanBeMade)
{
    // Takes the place of the fixture's factory for this test and makes no links. As a local it is
    // destroyed before the fixture's scope is.
    p2ptest::LinkFactoryScope failing(true);
    iot_info record("ABC", kAddress);
    auto s = std::make_shared<RecordingSession>();
    EXPECT_EQ(record.subscribe_did("ABC123", 1, s, ctx_, 1), -5);
    call_param p = Call("/iot/p2p/punch", std::make_shared<CallLog>());
    // As with a head that is too large, a refused call is not taken over, so its callback is still
    // in p.
    EXPECT_EQ(record.call(1, std::move(p), ctx_), -5);
    EXPECT_TRUE(p.callback); // not taken
    EXPECT_EQ(record.pending_calls(), 0u);
    EXPECT_EQ(record.link(), nullptr);
}

// Clearing with a code reports it to the sessions that still wait for a state and leaves alone
// those that already have one. Pending calls fail with their own error text, whatever the code.
TEST_F(IotInfo, ClearStopsTheLinkAndAnswersWhatWaits)
{
    iot_info record("ABC", kAddress);
    auto waiting = std::make_shared<RecordingSession>();
    auto answered = std::make_shared<RecordingSession>();
    ASSERT_EQ(record.subscribe_did("ABC123", 1, waiting, ctx_, 1), -37);
    ReadyLink(record);
    // ABC999 arrives without being asked for, so its state is already in the table and the
    // subscription below is answered with 0 on the spot.
    ASSERT_EQ(Feed(record, Notification({{"ABC999", 1}})), 0);
    ASSERT_EQ(record.subscribe_did("ABC999", 2, answered, ctx_, 1), 0);
    auto with = std::make_shared<CallLog>();
    ASSERT_EQ(record.call(3, Call("/iot/p2p/punch", with), ctx_), 0);
    // Held here because the record lets go of its link in clear(); the stop could not be looked at
    // otherwise.
    auto link = links_.last();
    record.clear(-35);
    EXPECT_EQ(waiting->reports(), (std::vector<OnlineReport>{{-35, 0, 0}}));
    EXPECT_TRUE(answered->reports().empty());
    EXPECT_EQ(with->errors, (std::vector<std::string>{"vq_p2p_iot_closed"}));
    EXPECT_EQ(link->stops, (std::vector<std::pair<std::string, bool>>{{"because_iot_info_clear", true}}));
    EXPECT_EQ(record.link(), nullptr);
    EXPECT_EQ(record.pending_calls(), 0u);
    EXPECT_EQ(record.subscribers(), 0u);
    // Back to 1, not in the table: the known states are cleared along with the subscribers.
    EXPECT_EQ(record.online_state("ABC999"), 1);
    // A plain clear answers nothing.
    iot_info other("ABD", kAddress);
    auto quiet = std::make_shared<RecordingSession>();
    ASSERT_EQ(other.subscribe_did("ABD1", 1, quiet, ctx_, 1), -37);
    other.clear();
    EXPECT_TRUE(quiet->reports().empty());
}

TEST_F(IotInfo, ASessionThatIsGoneIsSkipped)
{
    iot_info record("ABC", kAddress);
    auto gone = std::make_shared<RecordingSession>();
    auto kept = std::make_shared<RecordingSession>();
    ASSERT_EQ(record.subscribe_did("ABC123", 1, gone, ctx_, 1), -37);
    ASSERT_EQ(record.subscribe_did("ABC123", 2, kept, ctx_, 1), -37);
    // The test held the last reference outside the record, and subscribing must not keep a session
    // alive. The record has to pass over the dead entry and still reach the second session under
    // the same id.
    gone.reset();
    ReadyLink(record);
    EXPECT_EQ(Feed(record, Notification({{"ABC123", 1}})), 0);
    EXPECT_EQ(kept->reports(), (std::vector<OnlineReport>{{0, 0, 0}}));
}

} // namespace

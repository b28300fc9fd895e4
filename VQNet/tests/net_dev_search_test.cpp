// The record search against the simulated recorder: on an HTTP-API device the month and
// day searches list the recorder's catalogue (its Python json reads the request bodies),
// malformed and refused replies end once, a stop during a request ends the search thread;
// on a binary device the search is the asynchronous record query.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "VQNet.h"
#include "dev_recorder_fixture.h"
#include "dev_stream_fixture.h"
#include "media_conn_fixture.h"
#include "message_codes.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "search_calls.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::MessageCodes;
using vqnettest::SearchCalls;
using vqnettest::WaitUntil;

// Request path of the month search. The tests use it to find the search in the recorder's log and
// as the key under which a forced reply, a cut or a delay is set.
const char kMonthTarget[] = "/API/Playback/SearchMonth/Get";
const char kDayTarget[] = "/API/Playback/SearchRecord/Search";

// Builds one catalogue entry. Most arguments come back in the expected texts of the searches: type
// 1 as "t1", size 4096 as "s4096", and in the longer record forms id 11 as "id11" and event 101 as
// "ev101".
Json::Value Recording(const char* channel, const char* start, const char* end, unsigned type, unsigned id,
                      unsigned event, unsigned size)
{
    Json::Value r;
    r["channel"] = channel;
    r["start"] = start;
    r["end"] = end;
    r["record_type"] = type;
    r["record_id"] = id;
    r["disk_event_id"] = event;
    r["size"] = size;
    return r;
}

// Channel names with a quote, a backslash and text outside ASCII (UTF-8).
const char* const kNames[] = {"CH1", "Door \"A\"", "back\\slash", "Caf\xC3\xA9 \xE6\x9D\xB1"};

// Fixture for the HTTP tests. A test first calls StartHttpDevice, which fills m_conn, then builds
// a request with Month or Day, attaches a SearchCalls to it and passes both to RunSearch, or
// starts and stops the search itself when the timing matters.
class NetDevSearch : public vqnettest::DevRecorderTest<> {
protected:
    void StartHttpDevice()
    {
        Json::Value c = vqnettest::HttpOnlyRecorderConfig();
        Json::Value items(Json::arrayValue);
        // The position in this list is the channel number, so channel 3 is kNames[3], and bit 3 of
        // a month request's channel mask selects it.
        for (const char* name : kNames) {
            Json::Value item;
            item["channel"] = name;
            items.append(item);
        }
        Json::Value channels;
        channels["result"] = "success";
        channels["data"]["channel_param"]["items"] = items;
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        // This reply is set as raw text, so the JSON is serialised here instead of being added to
        // the configuration as an object.
        c["raw_body"]["/API/Login/ChannelInfo/Get"] = Json::writeString(b, channels);
        Json::Value& rec = c["catalogue"]["recordings"];
        // The expected texts below depend on these six entries. CH1 has two recordings on 2
        // January, one on 15 January and one in February; channels 1 and 3 have one each in
        // January, entered with the later date first; channel 2 has none.
        rec.append(Recording("CH1", "2024-01-02 03:04:05", "2024-01-02 03:14:05", 1, 11, 101, 4096));
        rec.append(Recording("CH1", "2024-01-02 10:00:00", "2024-01-02 10:30:00", 2, 12, 102, 8192));
        rec.append(Recording("CH1", "2024-01-15 00:00:00", "2024-01-15 00:05:00", 4, 13, 103, 100));
        rec.append(Recording("CH1", "2024-02-01 00:00:00", "2024-02-01 00:05:00", 8, 14, 104, 100));
        rec.append(Recording(kNames[1], "2024-01-20 12:00:00", "2024-01-20 12:01:00", 8, 15, 105, 100));
        rec.append(Recording(kNames[3], "2024-01-03 12:00:00", "2024-01-03 12:01:00", 16, 16, 106, 77));
        ASSERT_TRUE(m_rec.StartHttp(c));
        const VQNetConnectionParamV1 r = vqnettest::HttpConnectionRequest(m_rec, m_codes);
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
        ASSERT_TRUE(m_codes.Wait(151u));
        // The channel names come with the login's channel reply.
        ASSERT_TRUE(WaitUntil(
            [&] {
                // The connection handle is the DevConnection itself, so the test can look into it.
                // The names are filled in while the test runs, hence the mutex. Searches send
                // channels by name, so a search started before the names are there would have
                // nothing to ask with.
                auto* conn = static_cast<vqnet::DevConnection*>(m_conn);
                std::lock_guard<std::mutex> lock(conn->mutex);
                return conn->channel_names[3] == kNames[3];
            },
            20000));
    }

    VQNetQueryRecordFileByMonthParam Month(unsigned year, unsigned month)
    {
        // Value initialisation leaves the channel mask and the callbacks at zero; the mask is set
        // by the test and the callbacks by Attach.
        VQNetQueryRecordFileByMonthParam r{};
        // The year is stored low byte first: 2024 is 0x07E8, so date[0] is 0xE8 and date[1] is
        // 0x07. Month and day take one byte each. Nothing is checked here, so a test can pass
        // month 0 or 13 on to the library.
        r.date[0] = static_cast<std::uint8_t>(year & 0xFF);
        r.date[1] = static_cast<std::uint8_t>(year >> 8);
        r.date[2] = static_cast<std::uint8_t>(month);
        r.date[3] = 1;
        return r;
    }

    VQNetQueryRecordFileByDayParam Day(unsigned channel, int type, DateTime start, DateTime end)
    {
        VQNetQueryRecordFileByDayParam r{};
        r.channel = channel;
        // All type bits are set, so recordings of differing types, such as types 1 and 2 on 2
        // January, come back from one search.
        r.record_type = 0xFFFFFFFFu;
        r.search_type = type;
        // The request holds its times as raw bytes, so the eight bytes of each DateTime are copied
        // in as they are.
        std::memcpy(r.start_time, &start, 8);
        std::memcpy(r.end_time, &end, 8);
        return r;
    }

    // The recorder's log entries of searches ({"search": target, "request": ...}).
    std::vector<Json::Value> Searches(const char* target)
    {
        std::vector<Json::Value> out;
        // Log entries of other kinds have no "search" member. Reading a missing member of a const
        // value gives null, whose text is empty, so they do not match.
        for (const Json::Value& e : m_rec.WireLog())
            if (e["search"].asString() == target)
                out.push_back(e);
        return out;
    }
    std::vector<Json::Value> Requests(const char* target)
    {
        // Unlike Searches, this picks the entries that hold the request as it was received, with
        // its "body" as text. The number of entries tells how many requests for the target reached
        // the recorder.
        std::vector<Json::Value> out;
        for (const Json::Value& e : m_rec.WireLog())
            if (e["target"].asString() == target)
                out.push_back(e);
        return out;
    }

    // Runs one search from start to stop and returns what its callbacks brought as text. The
    // request must already have its SearchCalls attached. The reports are counted after the stop,
    // when the search can add no more, so a second end would show up as a count of 2.
    template <class Request>
    std::string RunSearch(Request& r, SearchCalls& calls)
    {
        void* h = Start(r);
        EXPECT_NE(h, nullptr);
        EXPECT_TRUE(calls.WaitEnd());
        VQNetAsyncQueryRecordFileStopV1(m_conn, h);
        EXPECT_EQ(calls.Terminal(), 1);
        return calls.Summary();
    }
    // The two overloads let RunSearch choose the month or the day call by the type of the request.
    void* Start(VQNetQueryRecordFileByMonthParam& r) { return VQNetAsyncQueryRecordFileByMonthV1(m_conn, &r); }
    void* Start(VQNetQueryRecordFileByDayParam& r) { return VQNetAsyncQueryRecordFileByDayV1(m_conn, &r); }

    MessageCodes m_codes;
};

// Runs both searches in their delivery forms and checks two sides: what the callbacks receive and
// what the recorder was asked.
TEST_F(NetDevSearch, MonthAndDaySearchesListTheCatalogue)
{
    StartHttpDevice();
    {
        // Channel 0 only: the body is the month format byte for byte.
        SearchCalls calls;
        VQNetQueryRecordFileByMonthParam r = Month(2024, 1);
        // One bit per channel, so the value 1 selects channel 0, which the request names as "CH1".
        r.channel_mask[0] = 1;
        calls.Attach(r, false, true, true);
        // A month search reports days, not recordings: the two recordings of 2 January become one
        // entry, which carries type 1. The February recording and those of the other channels are
        // left out.
        EXPECT_EQ(RunSearch(r, calls), "list 2: 2024-01-02 t1, 2024-01-15 t4");
        const std::vector<Json::Value> asked = Requests(kMonthTarget);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0]["body"].asString(),
                  R"({"version":"1.0","data":{"channel":["CH1"],"start_date":"01/01/2024","stream_type":)"
                  R"("Mainstream","search_type":"Record"}})");
    }
    {
        // Every channel, per day, February has one day.
        SearchCalls calls;
        VQNetQueryRecordFileByMonthParam r = Month(2024, 2);
        // With every bit of every word set, the request carries an empty channel array instead of
        // a list of names, which the size check below confirms.
        for (std::uint32_t& w : r.channel_mask)
            w = 0xFFFFFFFFu;
        calls.Attach(r, true, true, false);
        EXPECT_EQ(RunSearch(r, calls), "day 2024-02-01 t8|day end");
        EXPECT_EQ(Searches(kMonthTarget).back()["request"]["data"]["channel"].size(), 0u);
    }
    // The range spans the whole of 2 January, so the day searches on channel 0 find the recordings
    // with ids 11 and 12 and no others.
    const DateTime from{2024, 1, 2, 0, 0, 0, 0};
    const DateTime to{2024, 1, 2, 23, 59, 59, 0};
    // The 56 form has neither record id nor event id; the 76 form adds both. The two 76 texts are
    // kept without their leading number because the 84 form reuses them.
    const std::string a56 = "56 2024-01-02 03:04:05..2024-01-02 03:14:05 t1 s4096 ex0,0,0,0 new";
    const std::string b56 = "56 2024-01-02 10:00:00..2024-01-02 10:30:00 t2 s8192 ex0,0,0,0 new";
    const std::string a76 = " 2024-01-02 03:04:05..2024-01-02 03:14:05 t1 s4096 id11 ev101 dst0 ex0,0,0,0 new";
    const std::string b76 = " 2024-01-02 10:00:00..2024-01-02 10:30:00 t2 s8192 id12 ev102 dst0 ex0,0,0,0 new";
    // Search types 1 and 2 deliver record by record and close with an item end; types 3, 4 and 5
    // deliver one list. Types 1 and 3 use the 56 form, 2 and 4 the 76 form, and 5 the 84 form.
    const std::vector<std::pair<int, std::string>> expected = {
        {1, a56 + "|" + b56 + "|item end"},
        {2, "76" + a76 + "|76" + b76 + "|item end"},
        {3, "list 2: " + a56 + ", " + b56},
        {4, "list 2: 76" + a76 + ", 76" + b76},
        {5, "list 2: 84" + a76 + " arr-, 84" + b76 + " arr-"},
    };
    for (const auto& e : expected) {
        SearchCalls calls;
        VQNetQueryRecordFileByDayParam r = Day(0, e.first, from, to);
        calls.Attach(r, true);
        EXPECT_EQ(RunSearch(r, calls), e.second) << e.first;
        // RunSearch has waited for the end, so the newest log entry belongs to the search of this
        // round.
        const Json::Value asked = Searches(kDayTarget).back()["request"]["data"];
        EXPECT_EQ(asked["channel"][0].asString(), "CH1");
        // Dates go out as month/day/year, so this text is 2 January, not 1 February.
        EXPECT_EQ(asked["start_date"].asString(), "01/02/2024");
        EXPECT_EQ(asked["end_time"].asString(), "23:59:59");
    }
}

// A quote or a backslash that was not escaped in the request body would break the JSON or change
// the name. The recorder finds recordings by channel name, so the results as well as the logged
// names depend on correct escaping.
TEST_F(NetDevSearch, ChannelNamesArriveIntact)
{
    StartHttpDevice();
    SearchCalls calls;
    VQNetQueryRecordFileByMonthParam r = Month(2024, 1);
    r.channel_mask[0] = 0xE; // channels 1, 2 and 3
    calls.Attach(r, true, false, false);
    // 3 January comes from channel 3 and 20 January from channel 1, while channel 2 has no
    // recordings. The days arrive in date order although the catalogue holds them the other way
    // round.
    EXPECT_EQ(RunSearch(r, calls), "day 2024-01-03 t16|day 2024-01-20 t8|day end");
    const Json::Value month = Searches(kMonthTarget).back()["request"]["data"]["channel"];
    ASSERT_EQ(month.size(), 3u);
    // Channel 0 is not in the mask, so the first name sent is kNames[1].
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(month[i].asString(), kNames[i + 1]);

    SearchCalls day;
    // The first 3 is the channel, the second the search type, which gives a list of records in the
    // 56 form.
    VQNetQueryRecordFileByDayParam d = Day(3, 3, DateTime{2024, 1, 3, 0, 0, 0, 0}, DateTime{2024, 1, 3, 23, 0, 0, 0});
    day.Attach(d, false);
    EXPECT_EQ(RunSearch(d, day), "list 1: 56 2024-01-03 12:00:00..2024-01-03 12:01:00 t16 s77 ex0,0,0,0 new");
    EXPECT_EQ(Searches(kDayTarget).back()["request"]["data"]["channel"][0].asString(), kNames[3]);
    EXPECT_TRUE(Searches(kDayTarget).back().isMember("request")); // json read the whole body
}

// Forces the same bad reply on both targets and runs one month and one day search against it. A
// refusal has its own report; a reply that cannot be used ends the search in the way its delivery
// form ends, without a record.
TEST_F(NetDevSearch, RefusedAndMalformedRepliesEndOnce)
{
    StartHttpDevice();
    // One of status_code and raw is set in each case. The loop decides by status_code and reads
    // raw when that is null.
    struct Case {
        const char* status_code; // forced 400 error code, or null
        const char* raw;         // raw 200 body, or null
        const char* month;
        const char* day;
    };
    // After the refusal the replies come closer and closer to a valid one: text that is not JSON,
    // success without data, data whose record list is empty, and a record whose start_date is a
    // number instead of text.
    const Case cases[] = {
        {"no_permission", nullptr, "refusal", "refusal"},
        {nullptr, "not json", "day end", "list null 0"},
        {nullptr, R"({"result":"success"})", "day end", "list null 0"},
        {nullptr, R"({"data":{"is_has_rec":[],"record_type":[],"record":[[]]}})", "day end", "list null 0"},
        {nullptr, R"({"data":{"is_has_rec":["1"],"record_type":[1],"record":[[{"start_date":5}]]}})", "day end",
         "list null 0"},
        {nullptr, "", "day end", "list null 0"},
    };
    for (const Case& c : cases) {
        Json::Value set;
        // Both keys are sent in every round, with the one not in use as an empty object, so that
        // the refusal forced in the first case does not stay in force for the raw replies after
        // it.
        set["set"]["status"] = Json::objectValue;
        set["set"]["raw_body"] = Json::objectValue;
        if (c.status_code) {
            // Appending to a null value turns it into an array, so the forced status becomes the
            // pair [400, "no_permission"].
            set["set"]["status"][kMonthTarget].append(400);
            set["set"]["status"][kMonthTarget].append(c.status_code);
            set["set"]["status"][kDayTarget] = set["set"]["status"][kMonthTarget];
        } else {
            set["set"]["raw_body"][kMonthTarget] = c.raw;
            set["set"]["raw_body"][kDayTarget] = c.raw;
        }
        ASSERT_TRUE(m_rec.Control(set));
        SearchCalls month;
        VQNetQueryRecordFileByMonthParam r = Month(2024, 1);
        month.Attach(r, true, true, true);
        // Streaming a null char pointer is not allowed, so the message prints whichever of the two
        // texts the case has.
        EXPECT_EQ(RunSearch(r, month), c.month) << (c.raw ? c.raw : c.status_code);
        SearchCalls day;
        // Search type 4 delivers a list, so a failed search still makes one list call, with a null
        // list and a count of 0. That is the caller's signal that the search is over.
        VQNetQueryRecordFileByDayParam d = Day(0, 4, DateTime{2024, 1, 2, 0, 0, 0, 0}, DateTime{2024, 1, 2, 1, 0, 0, 0});
        day.Attach(d, true);
        EXPECT_EQ(RunSearch(d, day), c.day) << (c.raw ? c.raw : c.status_code);
    }
}

// Answers that end early: the recorder announces the whole catalogue answer, sends half
// of it and closes. Each search ends once, through the same end as a malformed answer,
// and delivers no record of the half it got.
TEST_F(NetDevSearch, AnswersThatEndEarlyEndOnceWithNothing)
{
    StartHttpDevice();
    Json::Value set;
    set["set"]["cut_body"].append(kMonthTarget);
    set["set"]["cut_body"].append(kDayTarget);
    ASSERT_TRUE(m_rec.Control(set));
    {
        // The month search runs in both delivery forms because their ends differ: day by day it
        // closes with a day end, as a list with a null list.
        SearchCalls month;
        VQNetQueryRecordFileByMonthParam r = Month(2024, 1);
        month.Attach(r, true, true, true);
        EXPECT_EQ(RunSearch(r, month), "day end");
        SearchCalls list;
        // The request is built anew so that no callback set by the first Attach is left in it.
        r = Month(2024, 1);
        list.Attach(r, false, true, true);
        EXPECT_EQ(RunSearch(r, list), "list null 0");
    }
    // The end follows the delivery form: item by item for types 1 and 2, a null list for types 3
    // to 5.
    const struct {
        int search_type;
        const char* summary;
    } days[] = {{1, "item end"}, {2, "item end"}, {3, "list null 0"}, {4, "list null 0"}, {5, "list null 0"}};
    for (const auto& c : days) {
        SearchCalls day;
        VQNetQueryRecordFileByDayParam d = Day(0, c.search_type, DateTime{2024, 1, 2, 0, 0, 0, 0},
                                               DateTime{2024, 1, 2, 23, 59, 59, 0});
        day.Attach(d, true);
        EXPECT_EQ(RunSearch(d, day), c.summary) << c.search_type;
    }
    // A cut answer is not asked for again: two month searches and five day searches leave two and
    // five requests in the log.
    EXPECT_EQ(Requests(kMonthTarget).size(), 2u) << "each search asked once";
    EXPECT_EQ(Requests(kDayTarget).size(), 5u);
}

// Checks that a stop cuts a request in progress and that no callback comes once the stop has
// returned.
TEST_F(NetDevSearch, StopDuringARequestEndsTheSearchThread)
{
    StartHttpDevice();
    Json::Value set;
    // The delay is longer than the 8 seconds allowed below, so a stop that waited for the answer
    // would fail the time check.
    set["set"]["delay"][kDayTarget] = 10;
    ASSERT_TRUE(m_rec.Control(set));
    SearchCalls calls;
    VQNetQueryRecordFileByDayParam d = Day(0, 1, DateTime{2024, 1, 2, 0, 0, 0, 0}, DateTime{2024, 1, 2, 1, 0, 0, 0});
    calls.Attach(d, true);
    void* h = VQNetAsyncQueryRecordFileByDayV1(m_conn, &d);
    ASSERT_NE(h, nullptr);
    // The stop must come while the request is under way. Without this wait it could come before
    // the request was sent, and the cut would go untested.
    ASSERT_TRUE(WaitUntil([&] { return !Requests(kDayTarget).empty(); }, 20000));
    const auto begin = std::chrono::steady_clock::now();
    VQNetAsyncQueryRecordFileStopV1(m_conn, h);
    // The held request was cut, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
    // The text is read right after the stop, so the cut search must have made its closing report
    // by the time the stop returns.
    EXPECT_EQ(calls.Summary(), "item end");
    // Leaves time for a second, late report, which the count below would show.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.Terminal(), 1);

    // Stops right after the start, in every phase: at most one report, none after it.
    for (int round = 0; round < 20; ++round) {
        SearchCalls quick;
        VQNetQueryRecordFileByMonthParam r = Month(2024, 1);
        // Even rounds deliver day by day, odd rounds as a list. The delay is set for the day
        // target, so the month requests are not held back.
        quick.Attach(r, round % 2 == 0, true, true);
        void* m = VQNetAsyncQueryRecordFileByMonthV1(m_conn, &r);
        ASSERT_NE(m, nullptr);
        // Rounds 1, 4, 7 and so on up to 19 wait that many milliseconds, which moves the stop to
        // different points of the search; the other rounds stop at once.
        if (round % 3 == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(round));
        VQNetAsyncQueryRecordFileStopV1(m_conn, m);
        // Taken as soon as the stop has returned and compared again 20 ms later. The object lives
        // for one round, so a callback after the stop could reach it when it is already gone.
        const std::string after = quick.Summary();
        // Zero is also right here, since the stop may come before the search had anything to
        // report.
        EXPECT_LE(quick.Terminal(), 1);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(quick.Summary(), after);
    }
}

// Separates requests that are turned down at the start, with a null handle and nothing sent, from
// those that give a handle and show their outcome later.
TEST_F(NetDevSearch, CallerRecordsThatGiveNoHandle)
{
    StartHttpDevice();
    VQNetQueryRecordFileByMonthParam r = Month(2024, 1);
    EXPECT_EQ(VQNetAsyncQueryRecordFileByMonthV1(nullptr, &r), nullptr);
    EXPECT_EQ(VQNetAsyncQueryRecordFileByMonthV1(m_conn, nullptr), nullptr);
    EXPECT_EQ(VQNetAsyncQueryRecordFileByDayV1(m_conn, nullptr), nullptr);
    // 0 and 13 are the values just outside the valid months 1 to 12.
    for (unsigned month : {0u, 13u}) {
        r = Month(2024, month);
        EXPECT_EQ(VQNetAsyncQueryRecordFileByMonthV1(m_conn, &r), nullptr) << month;
    }
    r = Month(2024, 1);
    // The day is checked as well, although the search covers a whole month.
    r.date[3] = 32;
    EXPECT_EQ(VQNetAsyncQueryRecordFileByMonthV1(m_conn, &r), nullptr);
    VQNetAsyncQueryRecordFileStopV1(m_conn, nullptr);
    // Gives a request sent by mistake time to reach the log before the log is expected to be
    // empty.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Requests(kMonthTarget).empty());

    // A search type outside 1 to 5 asks the device and reports nothing.
    SearchCalls calls;
    // Over HTTP a search type of 6 still gives a handle; on a binary connection the same type
    // gives none, as the binary test below checks.
    VQNetQueryRecordFileByDayParam d = Day(0, 6, DateTime{2024, 1, 2, 0, 0, 0, 0}, DateTime{2024, 1, 2, 1, 0, 0, 0});
    calls.Attach(d, false);
    void* h = VQNetAsyncQueryRecordFileByDayV1(m_conn, &d);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !Requests(kDayTarget).empty(); }, 20000));
    VQNetAsyncQueryRecordFileStopV1(m_conn, h);
    EXPECT_EQ(calls.Summary(), "");
    // A channel without a name fails without asking.
    SearchCalls unnamed;
    // The device names channels 0 to 3, so channel 9 has no name to send. The failure comes
    // through the list callback, as for an unusable reply.
    d = Day(9, 3, DateTime{2024, 1, 2, 0, 0, 0, 0}, DateTime{2024, 1, 2, 1, 0, 0, 0});
    unnamed.Attach(d, false);
    h = VQNetAsyncQueryRecordFileByDayV1(m_conn, &d);
    ASSERT_TRUE(unnamed.WaitEnd());
    VQNetAsyncQueryRecordFileStopV1(m_conn, h);
    EXPECT_EQ(unnamed.Summary(), "list null 0");
    // The one request is that of the search with type 6 above; the unnamed channel added none.
    EXPECT_EQ(Requests(kDayTarget).size(), 1u);
}

// Uses a DevConnection filled in by hand, without a login, so it holds an address and a token but
// no session cookie. The search must still start and report its end.
TEST(NetDevSearchSession, WithoutSessionCookieNothingIsSentAndTheSearchFails)
{
    vqtest::TempDir dir;
    ASSERT_TRUE(vqnettest::StartNetForHttp(dir));
    {
        // The inner block destroys the connection before the network part is stopped below.
        vqnet::DevConnection conn;
        {
            // The lock covers the filling of the fields and is released before the search starts
            // to use the connection.
            std::lock_guard<std::mutex> lock(conn.mutex);
            conn.login_info.real_ip_or_id = "127.0.0.1";
            conn.login_info.real_port = 1;
            conn.login_info.csrf_token = "t";
            conn.login_info.protocol = "http";
            conn.channel_names[0] = "CH1";
        }
        SearchCalls calls;
        VQNetQueryRecordFileByMonthParam r{};
        // The month is the one date field set. Year 0 and day 0 are accepted, whereas month 0 and
        // day 32 give no handle in the test above.
        r.date[2] = 1;
        calls.Attach(r, true, false, false);
        void* h = VQNetAsyncQueryRecordFileByMonthV1(&conn, &r);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(calls.WaitEnd());
        VQNetAsyncQueryRecordFileStopV1(&conn, h);
        EXPECT_EQ(calls.Summary(), "day end");
    }
    vqnettest::StopNetForHttp();
}

// ---- binary protocol ----

std::atomic<int> g_records{0};
// Sum of the sizes the records state for themselves, which shows the record form received: three
// month days of 12 bytes make 36. Atomic, like the counter, because the callback and the test can
// run on different threads.
std::atomic<unsigned> g_recordSizes{0};
// Records of the device, then (null, 0) after each reply's last.
void OnRecord(const void* record, unsigned, void*)
{
    if (!record)
        return;
    std::uint32_t size = 0;
    // A record begins with its own size in its first four bytes. Copying them out makes no demand
    // on the alignment of the pointer.
    std::memcpy(&size, record, 4);
    // The size is added before the record is counted, so a test that has seen the third record
    // also sees the full sum of 36.
    g_recordSizes += size;
    ++g_records;
}

// Checks which device message each search becomes and that the device's records reach the record
// callback. The recorder answers by main and sub number, such as "111/102" for the month search.
TEST(NetDevSearchBinary, TheSearchIsTheAsynchronousRecordQuery)
{
    vqtest::TempDir dir;
    ASSERT_TRUE(vqnettest::StartNetForHttp(dir));
    vqnettest::SimRec rec;
    Json::Value config = vqnettest::MediaRecorderConfig("127.0.0.1", 0);
    // Month days are 12-byte records, day records 76 bytes.
    config["handlers"]["111/102"]["records"]["len"] = 12;
    config["handlers"]["111/102"]["records"]["count"] = 3;
    config["handlers"]["112/101"]["records"]["len"] = 76;
    config["handlers"]["112/101"]["records"]["count"] = 2;
    ASSERT_TRUE(rec.Start(config));
    MessageCodes codes;
    VQNetConnectionParamV1 req = vqnettest::BinaryConnectionRequest(rec);
    req.user_data = &codes;
    req.message_callback_ex = &MessageCodes::OnMessageEx;
    void* conn = VQNetConnectionStartV1(&req);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(codes.Wait(101u));

    // Counts the messages with this main and sub number that the recorder has received; those it
    // sent are left out by the direction.
    auto asked = [&](int main, int sub) {
        int n = 0;
        for (const Json::Value& e : rec.WireLog())
            if (e["dir"].asString() == "in" && e["main"].asInt() == main && e["sub"].asInt() == sub)
                ++n;
        return n;
    };
    VQNetQueryRecordFileByMonthParam m{};
    m.date[2] = 1;
    m.record_callback = &OnRecord;
    m.result_type = 2;
    void* hm = VQNetAsyncQueryRecordFileByMonthV1(conn, &m);
    ASSERT_NE(hm, nullptr);
    // The device's three days reach the record callback.
    EXPECT_TRUE(WaitUntil([&] { return asked(111, 102) == 1 && g_records == 3; }, 20000)) << g_records;
    EXPECT_EQ(g_recordSizes, 36u);
    VQNetAsyncQueryRecordFileStopV1(conn, hm);

    VQNetQueryRecordFileByDayParam d{};
    d.record_callback = &OnRecord;
    d.result_type = 4;
    // Pairs of search type and the main number it is sent under: 1 and 3 use 111, while 2, 4 and 5
    // use 112. The sub number is 101 for all five.
    const std::pair<int, int> mains[] = {{1, 111}, {2, 112}, {3, 111}, {4, 112}, {5, 112}};
    for (const auto& t : mains) {
        d.search_type = t.first;
        // Several search types share a main number, so each round compares with the counts taken
        // just before its own start and not with fixed totals.
        const int before = asked(t.second, 101);
        const int records = g_records;
        void* hd = VQNetAsyncQueryRecordFileByDayV1(conn, &d);
        ASSERT_NE(hd, nullptr) << t.first;
        EXPECT_TRUE(WaitUntil([&] { return asked(t.second, 101) == before + 1; }, 20000)) << t.first;
        // Main 112 brings the device's two 76-byte records.
        if (t.second == 112) {
            EXPECT_TRUE(WaitUntil([&] { return g_records == records + 2; }, 20000)) << t.first;
        }
        VQNetAsyncQueryRecordFileStopV1(conn, hd);
    }
    // The first three records are the month days with 36 bytes; every later one must state 76. If
    // the three searches under main 112 bring all of them, the sum is 36 + 6 * 76 = 492.
    EXPECT_EQ(g_recordSizes, 36u + 76u * static_cast<unsigned>(g_records - 3));
    // A query that cannot be sent gives no handle.
    d.search_type = 6;
    EXPECT_EQ(VQNetAsyncQueryRecordFileByDayV1(conn, &d), nullptr);
    // The connection is stopped first, while the recorder, the network part and the message codes
    // it reports to still exist.
    VQNetConnectionStop(&conn);
    rec.Stop();
    vqnettest::StopNetForHttp();
}

// Every callback of a binary day search, through one user data: what each call brought.
struct BinaryDayCalls {
    struct Call {
        std::string who;      // "record", "end", "reply", "result", "refusal"
        unsigned size = 0;    // the record callback's size argument
        std::uint32_t first = 0; // the first u32 of what it pointed to
    };
    std::mutex mutex;
    std::vector<Call> calls;
    // The callbacks add calls while the test polls Summary and Ended, so the list is touched under
    // the mutex in all three.
    void Add(Call c)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(c));
    }
    // Writes the calls in the order they came, each followed by a space. Record calls also show
    // their size argument and first number, so two 56-byte records and the closing call read
    // "record(56:56) record(56:56) end ".
    std::string Summary()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string s;
        for (const Call& c : calls)
            s += c.who + (c.who == "record" ? "(" + std::to_string(c.size) + ":" + std::to_string(c.first) + ")" : "") +
                 " ";
        return s;
    }
    bool Ended()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(calls.begin(), calls.end(), [](const Call& c) { return c.who == "end"; });
    }
    // A null record is noted as "end". For a single record the size argument is its length; for a
    // list it is the number of entries, so "record(3:76)" is a list of three whose first entry
    // states 76 bytes.
    static void OnRecord(const void* record, unsigned size, void* user)
    {
        Call c;
        c.who = record ? "record" : "end";
        c.size = size;
        if (record)
            std::memcpy(&c.first, record, 4);
        static_cast<BinaryDayCalls*>(user)->Add(c);
    }
    // This callback and OnResult are registered so that a call to either would add a word to the
    // summary and fail the comparison; no expected text contains them.
    static void OnReply(unsigned, const void*, unsigned, void* user) { static_cast<BinaryDayCalls*>(user)->Add({"reply"}); }
    static void OnResult(const void*, void* user) { static_cast<BinaryDayCalls*>(user)->Add({"result"}); }
    static void OnRefusal(const VQNetRecordSearchRefusal* r, void* user)
    {
        static_cast<BinaryDayCalls*>(user)->Add({"refusal", 0, r ? r->no_permission : 99u});
    }
};

// A binary day search delivers what its header says, whatever else the record holds: the
// record callback in the form of the result type, a refusal to the refusal callback, and
// never the reply or the result callback. Answers that end early give the whole records
// they hold.
TEST(NetDevSearchBinary, DayResultsGoToTheCallbackOfTheirResultType)
{
    vqtest::TempDir dir;
    ASSERT_TRUE(vqnettest::StartNetForHttp(dir));
    vqnettest::SimRec rec;
    Json::Value config = vqnettest::MediaRecorderConfig("127.0.0.1", 0);
    ASSERT_TRUE(rec.Start(config));
    MessageCodes codes;
    VQNetConnectionParamV1 req = vqnettest::BinaryConnectionRequest(rec);
    req.user_data = &codes;
    req.message_callback_ex = &MessageCodes::OnMessageEx;
    void* conn = VQNetConnectionStartV1(&req);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(codes.Wait(101u));

    // A 76-byte device record, whole or cut.
    std::string record76;
    {
        // Two digits and the terminating zero fill the buffer. 76 is 4c in hex, so the record
        // starts with 4c000000, the size as a little-endian number, and 72 filler bytes bring it
        // to 76.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", 76);
        record76 = std::string(hex) + "000000" + std::string(72 * 2, 'a');
    }
    struct Case {
        const char* name;
        int result_type;
        Json::Value answer;
        const char* summary;
    };
    // Lets the recorder make up the answer from a record length and a count, while the hex helper
    // below gives the exact bytes, as the cut answers need.
    auto records = [](int len, int count) {
        Json::Value a;
        a["records"]["len"] = len;
        a["records"]["count"] = count;
        return a;
    };
    auto hex = [](const std::string& h) {
        Json::Value a;
        a["body_hex"] = h;
        return a;
    };
    // A refusal is an answer without records and with another acknowledgement number. The refusal
    // callback is called first, then the record callback with null.
    Json::Value refused = records(76, 0);
    refused["ack"] = 50;
    // Hex text has two characters per byte, so a cut at 60 characters leaves 30 bytes of the
    // second record and one at 40 leaves 20 bytes of the first. Result types 5, 7 and 10 make one
    // call with a count and no closing null; for type 10 the device's 76-byte records arrive as
    // 84-byte ones.
    const Case cases[] = {
        {"56-byte records one by one", 1, records(56, 2), "record(56:56) record(56:56) end "},
        {"76-byte records one by one", 4, records(76, 2), "record(76:76) record(76:76) end "},
        {"the list as it came", 5, records(76, 3), "record(3:76) "},
        {"the list as it came (7)", 7, records(76, 2), "record(2:76) "},
        {"84-byte records in one call", 10, records(76, 2), "record(2:84) "},
        {"an answer cut inside its second record", 4, hex(record76 + record76.substr(0, 60)), "record(76:76) end "},
        {"an answer shorter than one record", 4, hex(record76.substr(0, 40)), "end "},
        {"an empty answer", 1, hex(""), "end "},
        {"an answer cut inside a listed record", 5, hex(record76 + record76.substr(0, 60)), "record(1:76) "},
        {"a refusal for lack of rights", 4, refused, "refusal end "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole handler table is sent with one entry replaced, so the handlers the open
        // connection relies on stay as they were.
        Json::Value handlers = config["handlers"];
        handlers["112/101"] = c.answer;
        Json::Value set;
        set["set"]["handlers"] = handlers;
        ASSERT_TRUE(rec.Control(set));
        BinaryDayCalls calls;
        VQNetQueryRecordFileByDayParam d{};
        // Search type 2 is sent as 112/101, the message whose answer was just set. The result type
        // alone changes how the records are delivered.
        d.search_type = 2;
        d.result_type = c.result_type;
        d.record_callback = &BinaryDayCalls::OnRecord;
        d.reply_callback = &BinaryDayCalls::OnReply;
        d.result_callback = reinterpret_cast<void*>(&BinaryDayCalls::OnResult);
        d.refusal_callback = reinterpret_cast<void*>(&BinaryDayCalls::OnRefusal);
        d.user_data = &calls;
        void* h = VQNetAsyncQueryRecordFileByDayV1(conn, &d);
        ASSERT_NE(h, nullptr);
        // Result types 1 and 4 close with a null record, which marks the end of the wait. The list
        // forms have no such call, so there the first call of any kind ends it.
        const bool one_by_one = c.result_type == 1 || c.result_type == 4;
        EXPECT_TRUE(WaitUntil([&] { return one_by_one ? calls.Ended() : !calls.Summary().empty(); }, 20000));
        // Leaves time for calls that should not come, such as a second list or an end after a
        // list, before the summary is compared.
        std::this_thread::sleep_for(100ms);
        // The stop comes before the comparison and before this round's call list goes out of
        // scope, as the callbacks write into that list.
        VQNetAsyncQueryRecordFileStopV1(conn, h);
        EXPECT_EQ(calls.Summary(), c.summary);
    }
    VQNetConnectionStop(&conn);
    rec.Stop();
    vqnettest::StopNetForHttp();
}

} // namespace

// Every request entry over the login connection, driven through the C interface against
// the simulated recorder: what the recorder received (main, sub, body), the results, the
// refusals before the login, and asynchronous requests that end at their stop.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "dev_recorder_fixture.h"
#include "dev_stream_fixture.h"
#include "media_conn_fixture.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::WaitUntil;

// Collects the connection's message codes; WaitLogin searches them, so a login that finished
// before the wait began is still found.
struct Flag {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<unsigned> codes;
};

void OnMessage(unsigned code, void*, void* user)
{
    auto* f = static_cast<Flag*>(user);
    std::lock_guard<std::mutex> lock(f->mutex);
    f->codes.push_back(code);
    f->cv.notify_all();
}

// Counts the deliveries of callbacks (any kind).
std::atomic<int> g_replies{0};
// This callback and the three after it differ only in signature and feed one counter, so a test
// can tell that something was delivered but not which kind.
void OnReply(unsigned, const void*, unsigned, void*)
{
    ++g_replies;
}
void OnRecord(const void*, unsigned, void*)
{
    ++g_replies;
}
void OnText(const char*, unsigned, void*)
{
    ++g_replies;
}
void OnTest(unsigned short, void*, unsigned, void*)
{
    ++g_replies;
}

// The caller's records of the table, alive for the whole test.
struct Records {
    // The first four bytes hold the block's own size, 12, low byte first. Calls that take such a
    // block get no separate length, so this field has to match the array.
    std::uint8_t block[12] = {12, 0, 0, 0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8};
    // Plain bytes with no size field; every record that uses them passes the length alongside, and
    // they are sent unchanged.
    std::uint8_t raw[5] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5};
    std::uint8_t result[64] = {};
    // Longer than the 12-byte block, so the check after the "param" entry can see both the new
    // size field and the zeros written behind the device's bytes.
    std::uint8_t param[32] = {};
    std::uint8_t list[64] = {};
    const char json[16] = "{\"a\":1}";
    PTZControlReq ptz{};
    VQNetSimpleCmdParam simple{};
    VQNetReqControlParam control{};
    VQNetRemoteTestParam test723{};
    VQNetRemoteTestParam testOther{};
    VQNetQueryParamParam query{};
    VQNetQueryParamParamEx queryEx{};
    VQNetQueryTemporaryParamParam temp{};
    VQNetQueryRecordParam record{};
    VQNetSetParamParam set{};
    VQNetSetParamParamEx setEx{};
    VQNetParamJsonParam js{};
    VQNetQueryRecordFileByMonthParam month{};
    VQNetQueryRecordFileByDayParam day{};

    // The records store pointers to the arrays of this same object. A copy would still point into
    // the original, so pass it by reference and keep it alive until every request has ended.
    Records()
    {
        ptz.size = 44;
        ptz.data[0] = 0x77;
        simple.main_code = 501;
        simple.sub_code = 2;
        simple.block = block;
        control.main_code = 502;
        control.sub_code = 3;
        control.data = raw;
        control.length = sizeof raw;
        control.result = result;
        control.result_size = sizeof result;
        // The two remote tests cover two ways of sending: code 723 goes out as the sub code of 211
        // with a counted block, while 330 becomes the main code itself and carries the raw bytes
        // with their given length.
        test723.code = 723;
        test723.data = block;
        test723.callback = &OnTest;
        testOther.code = 330;
        testOther.data = raw;
        testOther.length = sizeof raw;
        testOther.callback = &OnTest;
        query.type = 5;
        query.param = param;
        // The buffer starts with the block, so the request carries 12 bytes although the buffer is
        // declared as 32. The main test restores this content before each entry, because replies
        // overwrite it.
        std::memcpy(param, block, sizeof block);
        query.size = sizeof param;
        queryEx.type = 6;
        queryEx.param = param;
        queryEx.size = sizeof param;
        temp.main_type = 503;
        temp.sub_type = 7;
        temp.data = raw;
        temp.length = sizeof raw;
        temp.result = result;
        temp.result_size = sizeof result;
        record.type = 101;
        // Each byte equals its own position, so a field written at the wrong offset or a shifted
        // body shows up in the comparison.
        for (int i = 0; i < 152; ++i)
            record.search[i] = static_cast<std::uint8_t>(i);
        record.search[0] = 0; // no device records in the echo
        // Only the "ex" calls put these two values into the body. The plain calls must send the
        // search bytes unchanged, which the table checks with a separate string.
        record.ex_byte = 0xE5;
        record.ex_value = 0x01020304;
        record.record_callback = &OnRecord;
        record.reply_callback = &OnReply;
        set.type = 8;
        set.block = block;
        setEx.main_code = 504;
        setEx.sub_code = 9;
        setEx.data = raw;
        setEx.length = sizeof raw;
        js.main_code = 505;
        js.json = json;
        // Counts the characters of {"a":1} without the terminating zero, so the zero must not
        // appear in the body.
        js.length = 7;
        js.text_callback = &OnText;
        js.reply_callback = &OnReply;
        js.finished_by_first_reply = 1;
        // The marker values here and in the day record are distinctive, so the checks after the
        // loop can find each one at its offset in the bodies sent.
        month.channel_mask[0] = 0;
        month.date[0] = 0xE9;
        month.value168 = 0xA1B2C3D4;
        month.record_callback = &OnRecord;
        month.reply_callback = &OnReply;
        day.channel = 0;
        day.search_type = 1;
        day.start_time[0] = 0xEA;
        day.value136 = 0x0BADF00D;
        day.record_callback = &OnRecord;
        day.reply_callback = &OnReply;
    }
};

// One request of the table. The call returns long long so that plain results and request ids fit
// the same comparison.
struct Entry {
    const char* name;
    std::function<long long(void*, Records&)> call;
    int main;
    int sub;
    std::string body; // hex of the body the recorder must receive ("*": not compared)
    long long expected; // result against an echoing recorder (-1: a non-zero id)
};

std::string Hex(const std::uint8_t* p, std::size_t n)
{
    return vqnettest::ToHex(p, n);
}

// The expected strings are built once from the records as they are now. The lambdas read the
// records again when called, so changing a record between the two alters what is sent but not what
// is expected.
std::vector<Entry> Table(Records& r)
{
    const std::string block = Hex(r.block, 12);
    // A counted body is the length as four bytes, low byte first, followed by the block. The block
    // starts with its own size, so 0c000000 appears twice and the body is 16 bytes long.
    const std::string counted = "0c000000" + block;
    const std::string raw = Hex(r.raw, 5);
    std::vector<std::uint8_t> search(r.record.search, r.record.search + 152);
    const std::string searchHex = Hex(search.data(), search.size());
    std::vector<std::uint8_t> ex = search;
    // Patches the plain search bytes as the "ex" calls do: one byte at 56 and a four-byte value at
    // 60, where 0x01020304 becomes 04 03 02 01. Bytes 57 to 59 keep the pattern.
    ex[56] = 0xE5;
    ex[60] = 4, ex[61] = 3, ex[62] = 2, ex[63] = 1;
    const std::string exHex = Hex(ex.data(), ex.size());
    // Several rows share main and sub codes, so a row is identified by its turn and not by its
    // numbers. Calls that return their result directly expect 1, those that return an id or handle
    // expect -1. The month and day bodies are marked "*" and looked at separately after the loop.
    return {
        {"PTZ", [](void* c, Records& x) { return VQNetPTZControl(c, 3, &x.ptz); }, 101, 3,
         Hex(reinterpret_cast<std::uint8_t*>(&r.ptz), 44), 1},
        {"PTZ without record", [](void* c, Records&) { return VQNetPTZControl(c, 4, nullptr); }, 101, 4, "", 1},
        {"simple", [](void* c, Records& x) { return VQNetSimpleCmd(c, &x.simple); }, 501, 2, counted, 1},
        {"control", [](void* c, Records& x) { return VQNetReqControl(c, &x.control); }, 502, 3, raw, 1},
        {"remote test 723", [](void* c, Records& x) { return (long long)VQNetRemoteTestEx(c, &x.test723); }, 211,
         723, counted, -1},
        {"remote test", [](void* c, Records& x) { return (long long)VQNetRemoteTest(c, &x.testOther); }, 330, 0, raw,
         1},
        {"picture", [](void* c, Records& x) { return (long long)VQNetQueryOrDelPicture(c, &x.record); }, 111, 101,
         searchHex, -1},
        {"param", [](void* c, Records& x) { return VQNetQueryParam(c, &x.query); }, 211, 5, counted, 1},
        {"default param", [](void* c, Records& x) { return VQNetQueryDefaultParam(c, &x.query, 217); }, 217, 5,
         counted, 1},
        {"param ex", [](void* c, Records& x) { return VQNetQueryParamEx(c, &x.queryEx); }, 211, 6, counted, 1},
        {"default param ex", [](void* c, Records& x) { return VQNetQueryDefaultParamEx(c, &x.queryEx, 218); }, 218,
         6, counted, 1},
        {"temporary", [](void* c, Records& x) { return VQNetQueryTemporaryParam(c, &x.temp); }, 503, 7, raw, 1},
        {"record", [](void* c, Records& x) { return VQNetQueryRecord(c, &x.record); }, 111, 101, searchHex, 1},
        {"record ex", [](void* c, Records& x) { return VQNetQueryRecordEx(c, &x.record); }, 111, 101, exHex, 1},
        {"new record ex", [](void* c, Records& x) { return VQNetNewQueryRecordEx(c, &x.record); }, 112, 101, exHex,
         1},
        {"async record", [](void* c, Records& x) { return (long long)VQNetAsyncQueryRecord(c, &x.record); }, 111,
         101, searchHex, -1},
        {"async record ex", [](void* c, Records& x) { return (long long)VQNetAsyncQueryRecordEx(c, &x.record); },
         111, 101, exHex, -1},
        {"set param", [](void* c, Records& x) { return VQNetSetParam(c, &x.set); }, 216, 8, counted, 1},
        {"set param ex", [](void* c, Records& x) { return VQNetSetParamEx(c, &x.setEx); }, 504, 9, raw, 1},
        {"json query", [](void* c, Records& x) { return VQNetQueryParamJson(c, &x.js); }, 505, 0,
         Hex(reinterpret_cast<const std::uint8_t*>(r.json), 7), 1},
        {"json set", [](void* c, Records& x) { return VQNetSetParamJson(c, &x.js); }, 505, 0, "*", 1},
        {"async json query",
         [](void* c, Records& x) { return (long long)VQNetAsyncStartQueryParamJson(c, &x.js); }, 505, 0, "*", -1},
        {"async json set", [](void* c, Records& x) { return (long long)VQNetAsyncStartSetParamJson(c, &x.js); },
         505, 0, "*", -1},
        {"month", [](void* c, Records& x) { return VQNetSyncQueryRecordFileByMonth(c, &x.month); }, 111, 102, "*",
         1},
        {"async month",
         [](void* c, Records& x) { return (long long)VQNetAsyncQueryRecordFileByMonth(c, &x.month); }, 111, 102,
         "*", -1},
        {"day", [](void* c, Records& x) { return VQNetSyncQueryRecordFileByDay(c, &x.day); }, 111, 101, "*", 1},
        {"async day", [](void* c, Records& x) { return (long long)VQNetAsyncQueryRecordFileByDay(c, &x.day); }, 111,
         101, "*", -1},
    };
}

class NetDevRequests : public vqnettest::DevRecorderTest<> {
protected:
    // Does not wait for the login, since one test needs a connection that never gets there; the
    // others call WaitLogin next. A non-zero port redirects only the connection, while the
    // recorder keeps listening on its own port.
    void Start(const Json::Value& handlers = Json::Value(), int port = 0)
    {
        Json::Value c = vqnettest::MediaRecorderConfig("127.0.0.1", 0);
        if (!handlers.isNull())
            c["handlers"] = handlers;
        ASSERT_TRUE(m_rec.Start(c));
        VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(m_rec);
        if (port)
            r.port = port;
        r.user_data = &m_flag;
        r.message_callback_ex = &OnMessage;
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
    }

    // Returns a result instead of asserting, so that the assertion stands in the test body and a
    // failed login ends the test itself.
    bool WaitLogin()
    {
        std::unique_lock<std::mutex> lock(m_flag.mutex);
        return m_flag.cv.wait_for(lock, 15s, [&] {
            return std::find(m_flag.codes.begin(), m_flag.codes.end(), 101u) != m_flag.codes.end();
        });
    }

    // Requests the recorder received (opened), in order, without logins and heart beats.
    std::vector<Json::Value> Requests()
    {
        std::vector<Json::Value> out;
        for (const Json::Value& e : m_rec.WireLog()) {
            if (e["dir"].asString() != "in" || !e.isMember("main"))
                continue;
            // Heart beats (32), the SRP exchange (10000) and the login itself are not requests.
            const int main = e["main"].asInt();
            // With start position 0, rfind can match only at the very beginning, so this tests
            // whether the note starts with that word.
            if (main == 32 || main == 10000 || e["note"].asString().rfind("credentials", 0) == 0)
                continue;
            out.push_back(e);
        }
        return out;
    }

    Flag m_flag;
};

TEST_F(NetDevRequests, EveryEntrySendsWhatTheTableSays)
{
    Start();
    ASSERT_TRUE(WaitLogin());
    Records r;
    const std::vector<Entry> table = Table(r);
    for (const Entry& e : table) {
        // The parameter queries write the device's record back into the caller's record:
        // each query starts from the same block again.
        std::memset(r.param, 0, sizeof r.param);
        std::memcpy(r.param, r.block, sizeof r.block);
        // The recorder may log a request after the call has returned, above all for the
        // asynchronous entries. The test therefore waits for the log to grow before it takes the
        // last element, and each entry is seen before the next one is called.
        const std::size_t before = Requests().size();
        const long long result = e.call(m_conn, r);
        if (std::string(e.name) == "param") {
            // The echo came back into the caller's record in its size (32 in the first u32,
            // zeros after the device's 12 bytes).
            EXPECT_EQ(vqnettest::ToHex(r.param, 16), "20000000b1b2b3b4b5b6b7b800000000");
        }
        // Minus one is a marker in the table and not a result: such calls return an id or handle
        // whose value cannot be known beforehand, so only zero is wrong.
        if (e.expected == -1)
            EXPECT_NE(result, 0) << e.name;
        else
            EXPECT_EQ(result, e.expected) << e.name;
        ASSERT_TRUE(WaitUntil([&] { return Requests().size() > before; }, 5000)) << e.name;
        const Json::Value got = Requests().back();
        EXPECT_EQ(got["main"].asInt(), e.main) << e.name;
        EXPECT_EQ(got["sub"].asInt(), e.sub) << e.name;
        if (e.body != "*") {
            // The first 32 hex digits are 16 bytes that precede the body. A shorter string counts
            // as an empty body, which is what PTZ without a record expects.
            const std::string opened = got["opened"].asString();
            EXPECT_EQ(opened.size() >= 32 ? opened.substr(32) : std::string(), e.body) << e.name;
        }
    }
    // The echoed control reply went into the result buffer; the month and day bodies
    // carry the record's fields where the table puts them.
    EXPECT_EQ(vqnettest::ToHex(r.result, 5), vqnettest::ToHex(r.raw, 5));
    // Without these flags the loop would pass even if no request matched its conditions and
    // nothing had been compared.
    bool monthSeen = false, daySeen = false;
    for (const Json::Value& e : Requests()) {
        const std::vector<std::uint8_t> body = vqnettest::FromHex(e["opened"].asString().substr(32));
        if (e["main"].asInt() == 111 && e["sub"].asInt() == 102 && body.size() == 152) {
            monthSeen = true;
            EXPECT_EQ(body[4], 0xE9);
            // Four bytes, low byte first: 0xA1B2C3D4 is sent as d4 c3 b2 a1.
            EXPECT_EQ(vqnettest::ToHex(body.data() + 60, 4), "d4c3b2a1");
        }
        // Other 111/101 requests also have 152-byte bodies, but they carry the position pattern
        // with 4 at this offset. The marker 0xEA therefore picks out the day searches.
        if (e["main"].asInt() == 111 && e["sub"].asInt() == 101 && body.size() == 152 && body[4] == 0xEA) {
            daySeen = true;
            EXPECT_EQ(vqnettest::ToHex(body.data() + 60, 4), "0df0ad0b");
        }
    }
    EXPECT_TRUE(monthSeen);
    EXPECT_TRUE(daySeen);

    // A day search of type 3 sends nothing; its asynchronous form goes as 111.
    const std::size_t before = Requests().size();
    // The synchronous call must return 0 for this type. The asynchronous call below is tried with
    // type 9 and must return the id 0, meaning that no request exists.
    r.day.search_type = 3;
    EXPECT_EQ(VQNetSyncQueryRecordFileByDay(m_conn, &r.day), 0);
    r.day.search_type = 9;
    EXPECT_EQ(VQNetAsyncQueryRecordFileByDay(m_conn, &r.day), 0u);
    // Leaves time for a request sent by mistake to appear in the log, as there is no event to wait
    // for when nothing is expected.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Requests().size(), before);
}

TEST_F(NetDevRequests, BeforeTheLoginEveryEntryRefusesAndSendsNothing)
{
    Start(Json::Value(), 1); // nobody listens on port 1: the device is never logged in
    Records r;
    // The expected results in the table do not apply here: each entry, including those that
    // normally return an id, must give 0.
    for (const Entry& e : Table(r)) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(e.call(m_conn, r), 0) << e.name;
        // The time limit shows that the refusal is immediate and that the call does not wait for a
        // login that never comes.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << e.name;
    }
    EXPECT_TRUE(Requests().empty());
}

TEST_F(NetDevRequests, AsynchronousRequestsDeliverNothingAfterTheirStop)
{
    Json::Value h;
    // Command 429 gets two replies of eight bytes, the second with a delay of 400 ms, which opens
    // a gap for the stop between them.
    h["429"]["replies"][0]["body_len"] = 8;
    h["429"]["replies"][1]["body_len"] = 8;
    h["429"]["replies"][1]["delay_ms"] = 400;
    Start(h);
    ASSERT_TRUE(WaitLogin());
    Records r;
    // Selects the two-reply handler above; with the record's usual code 505 the delayed reply
    // would not come.
    r.js.main_code = 429;
    r.js.finished_by_first_reply = 0; // stays open for every reply
    g_replies = 0;
    const unsigned id = VQNetAsyncStartQueryParamJson(m_conn, &r.js);
    ASSERT_NE(id, 0u);
    // Waiting for the first delivery proves that the request is active and its callback works, so
    // the silence afterwards is due to the stop.
    ASSERT_TRUE(WaitUntil([] { return g_replies.load() >= 1; }, 3000));
    VQNetAsyncStopQueryParamJson(m_conn, id);
    // Read after the stop has returned, so a delivery that was already running during the stop is
    // still permitted.
    const int delivered = g_replies.load();
    std::this_thread::sleep_for(700ms); // the second reply arrives after the stop
    EXPECT_EQ(g_replies.load(), delivered);
}

} // namespace

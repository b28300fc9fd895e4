// Requests over a logged-in media connection (mode 4) against the simulated recorder: the
// body each kind sends, how replies are delivered, how requests end (reply, time-out,
// stop, failure), list requests and their stop, and stopping the connection under load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "media_conn_fixture.h"
#include "net_test_util.h"
#include "vq_common/vq_bytes.h"
#include "vq_conn/media_request.h"

namespace {

using vqnet::load_u16;
using vqnet::load_u32;
using vqnet::reply_destination;
using vqnet::store_u16;
using vqnet::store_u32;
using vqnettest::LiveMedia;
using vqnettest::MediaRecorderConfig;
using vqnettest::NetIo;
using vqnettest::SimRec;
using Bytes = std::vector<std::uint8_t>;

struct Record {
    alignas(8) std::uint8_t b[256];
    Record()
    {
        for (std::size_t i = 0; i < sizeof b; ++i)
            b[i] = static_cast<std::uint8_t>(i * 5 + 1);
    }
    // Stores the address itself, not the data behind it, so the buffer must outlive the query that
    // reads the record.
    void ptr(std::size_t off, const void* p) { std::memcpy(b + off, &p, sizeof p); }
    void u32(std::size_t off, std::uint32_t v) { store_u32(b + off, v); }
    void u16(std::size_t off, std::uint16_t v) { store_u16(b + off, v); }
    Bytes range(std::size_t from, std::size_t n) const { return Bytes(b + from, b + from + n); }
};

Bytes Prefixed(const Bytes& data) // u32 L, then the L bytes of data
{
    Bytes out(4);
    store_u32(out.data(), static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The length overwrites the first four bytes of the fill, so total must be at least 4.
// WithLength(8, 8, 0xB1) gives 08 00 00 00 B1 B1 B1 B1.
Bytes WithLength(std::uint32_t len, std::size_t total, std::uint8_t fill)
{
    Bytes d(total, fill);
    store_u32(d.data(), len);
    return d;
}

// The requests the recorder received with a given main code (opened head and body).
std::vector<Bytes> Received(const SimRec& rec, unsigned main)
{
    std::vector<Bytes> out;
    for (const Json::Value& e : rec.WireLog())
        if (e["dir"].asString() == "in" && e["main"].asUInt() == main && e["opened"].isString())
            out.push_back(vqnettest::FromHex(e["opened"].asString()));
    return out;
}

class MediaRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        Json::Value cfg = MediaRecorderConfig(NextAddress(), 4);
        // Main 699 gets no reply, so a request under it can end only by time-out, stop or failure.
        // Several tests below rely on this.
        cfg["handlers"]["699"]["silent"] = true;
        ASSERT_TRUE(rec.Start(cfg));
        // The shortened times let the default time-outs (400 ms and 500 ms) be measured without a
        // long wait.
        live.Start(rec, [](vqnet::conn_media& c) {
            c.times.default_timeout_ms = 400;
            c.times.long_timeout_ms = 500;
        });
        // Tests send requests only once status 101 has been told; a failed assertion here keeps
        // the test body from running.
        ASSERT_TRUE(live.owner->wait_status(101));
    }
    static std::string NextAddress()
    {
        static int n = 0;
        return "127.0.38." + std::to_string(1 + n++ % 200);
    }
    // Sets one handler, keyed "main" or "main/sub", and sends the recorder the whole table again
    // with the earlier keys merged in. A repeated key replaces its old spec. The assertion at the
    // end returns only from this helper: the test is marked failed but carries on.
    void Handler(const std::string& key, const Json::Value& spec)
    {
        Json::Value set;
        Json::Value handlers = Json::objectValue;
        handlers[key] = spec;
        for (const auto& k : m_handlers.getMemberNames())
            if (k != key)
                handlers[k] = m_handlers[k];
        m_handlers = handlers;
        set["set"]["handlers"] = handlers;
        ASSERT_TRUE(rec.Control(set));
    }
    // Polls the wire log for about 2 s (200 rounds of 10 ms) for the request at the given index
    // under this main code. It returns an empty body on time-out, so callers check the size before
    // reading the head.
    Bytes WaitReceived(unsigned main, std::size_t index = 0)
    {
        for (int i = 0; i < 200; ++i) {
            const auto got = Received(rec, main);
            if (got.size() > index)
                return got[index];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    SimRec rec;
    LiveMedia live;
    // Starts with the silent 699 entry so that each table sent by Handler still contains it.
    Json::Value m_handlers = SilentDefault();
    static Json::Value SilentDefault()
    {
        Json::Value h;
        h["699"]["silent"] = true;
        return h;
    }
};

// What each of the 23 kinds puts on the wire: sub code and body, read from the record.
TEST_F(MediaRequests, BodyOfEveryKind)
{
    const Bytes data = WithLength(12, 12, 0xD1);       // command / parameter data with its own length
    const Bytes buf = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};  // a raw buffer
    const Bytes param = WithLength(12, 12, 0xA5);
    // Two 8-byte elements back to back, each starting with its own length; element i begins at
    // byte 8 * i.
    Bytes list = WithLength(8, 8, 0xB1);
    const Bytes el2 = WithLength(8, 8, 0xB2);
    list.insert(list.end(), el2.begin(), el2.end());
    Bytes param_list_body(4);
    // The leading length counts what follows it: 12 bytes of param, 4 for the list length and two
    // list entries of 12 bytes, 40 in all. The whole body is thus 44 bytes.
    store_u32(param_list_body.data(), 12 + 4 + 2 * 12);
    param_list_body.insert(param_list_body.end(), param.begin(), param.end());
    // The list length as a little-endian u32: 24 = 2 * (4 + 8), since each 8-byte element is
    // preceded by a 4-byte length of its own.
    param_list_body.push_back(24), param_list_body.push_back(0), param_list_body.push_back(0),
        param_list_body.push_back(0);
    for (int i = 0; i < 2; ++i) {
        param_list_body.insert(param_list_body.end(), {8, 0, 0, 0});
        param_list_body.insert(param_list_body.end(), list.begin() + 8 * i, list.begin() + 8 * i + 8);
    }

    // The expected body is computed from the record after fill has run, so bytes the case leaves
    // alone are expected with their pattern values.
    struct Case {
        int kind;
        std::function<void(Record&)> fill;
        std::uint32_t extra;
        std::uint16_t sub;
        std::function<Bytes(const Record&)> body;
    };
    auto search = [](const Record& r) { return r.range(4, 152); };
    // Same 152 bytes as search, but body byte 56 comes from record byte 184 and the u32 at body
    // offset 60 from record offset 200.
    auto search_ex = [](const Record& r) {
        Bytes b = r.range(4, 152);
        b[56] = r.b[184];
        store_u32(b.data() + 60, load_u32(r.b + 200));
        return b;
    };
    // The record's fields are rearranged into a 152-byte body. Body bytes 52 to 55, 58, 59 and 136
    // to 151 have no source in the record and must be zero, not leftover pattern.
    auto month = [](const Record& r) {
        Bytes b(152, 0);
        store_u32(b.data(), load_u32(r.b));
        std::memcpy(b.data() + 4, r.b + 116, 16);
        store_u32(b.data() + 20, load_u32(r.b + 32));
        std::memcpy(b.data() + 24, r.b + 4, 28);
        b[56] = r.b[36];
        b[57] = r.b[43];
        store_u32(b.data() + 60, load_u32(r.b + 168));
        std::memcpy(b.data() + 64, r.b + 44, 64);
        std::memcpy(b.data() + 128, r.b + 108, 8);
        return b;
    };
    // Like month with other source offsets; here only body bytes 24 to 55 stay zero. The u16 at
    // record offset 140 is copied to body offset 58 and also decides the sub code in the cases
    // below: 0 gives 101, 3 gives 106.
    auto day = [](const Record& r) {
        Bytes b(152, 0);
        store_u32(b.data(), load_u32(r.b));
        std::memcpy(b.data() + 4, r.b + 88, 16);
        store_u32(b.data() + 20, load_u32(r.b + 4));
        b[56] = r.b[8];
        b[57] = r.b[15];
        store_u16(b.data() + 58, load_u16(r.b + 140));
        store_u32(b.data() + 60, load_u32(r.b + 136));
        std::memcpy(b.data() + 64, r.b + 16, 64);
        std::memcpy(b.data() + 128, r.b + 80, 8);
        std::memcpy(b.data() + 136, r.b + 144, 16);
        return b;
    };
    auto set_buf = [&](Record& r) {
        r.ptr(8, buf.data());
        r.u32(16, static_cast<std::uint32_t>(buf.size()));
    };
    // Some kinds appear twice because the record selects the form. Kind 4 sends the raw buffer
    // under sub 0 even though the record says 5, but with 723 it sends length-prefixed data under
    // sub 723. Kind 15 sends the parameter list when byte 36 is 1 and the raw buffer when it is 0.
    // Kind 1 takes its sub code from the extra argument, not from the record.
    const Case cases[] = {
        {1, {}, 7, 7, [](const Record& r) { return r.range(0, 44); }},
        {2, [&](Record& r) { r.u16(4, 0x21); r.ptr(8, data.data()); }, 0, 0x21, [&](const Record&) { return Prefixed(data); }},
        {3, [&](Record& r) { r.u16(4, 0x33); set_buf(r); r.u32(36, 3000); }, 0, 0x33, [&](const Record&) { return buf; }},
        {4, [&](Record& r) { r.u16(0, 5); set_buf(r); }, 0, 0, [&](const Record&) { return buf; }},
        {4, [&](Record& r) { r.u16(0, 723); r.ptr(8, data.data()); }, 0, 723, [&](const Record&) { return Prefixed(data); }},
        {5, [](Record& r) { r.u16(0, 0x55); }, 0, 0x55, search},
        {6, [&](Record& r) { r.u16(0, 0x66); r.ptr(8, data.data()); r.u32(56, 3000); }, 0, 0x66, [&](const Record&) { return Prefixed(data); }},
        {7, [&](Record& r) { r.u16(0, 0x77); r.ptr(8, data.data()); r.u32(48, 3000); }, 0, 0x77, [&](const Record&) { return Prefixed(data); }},
        {8, [&](Record& r) { r.u16(4, 0x88); r.ptr(8, buf.data()); r.u32(24, 6); }, 0, 0x88, [&](const Record&) { return Bytes(buf.begin(), buf.begin() + 6); }},
        {9, [](Record& r) { r.u16(0, 101); }, 0, 101, search},
        {10, [](Record& r) { r.u16(0, 101); }, 0, 101, search_ex},
        {11, [](Record& r) { r.u16(0, 102); }, 0, 102, search_ex},
        {12, [](Record& r) { r.u16(0, 101); }, 0, 101, search},
        {13, [](Record& r) { r.u16(0, 104); }, 0, 104, search_ex},
        {14, [&](Record& r) { r.u16(0, 0x14); r.ptr(8, param.data()); r.ptr(16, list.data()); r.u32(24, 2); r.u32(28, 3000); }, 0, 0x14, [&](const Record&) { return param_list_body; }},
        {15, [&](Record& r) { r.u16(4, 0x15); r.b[36] = 1; r.ptr(8, param.data()); r.ptr(24, list.data()); r.u32(32, 2); }, 0, 0x15, [&](const Record&) { return param_list_body; }},
        {15, [&](Record& r) { r.u16(4, 0x16); r.b[36] = 0; set_buf(r); }, 0, 0x16, [&](const Record&) { return buf; }},
        {16, set_buf, 0, 0, [&](const Record&) { return buf; }},
        {17, set_buf, 0, 0, [&](const Record&) { return buf; }},
        {18, set_buf, 0, 0, [&](const Record&) { return buf; }},
        {19, set_buf, 0, 0, [&](const Record&) { return buf; }},
        {20, {}, 0, 102, month},
        {21, [](Record& r) { r.u16(140, 0); }, 0, 101, day},
        {21, [](Record& r) { r.u16(140, 3); }, 0, 106, day},
        {22, {}, 0, 102, month},
        {23, [](Record& r) { r.u16(140, 0); }, 0, 101, day},
    };
    // Each case gets a main code of its own, from 701 up, so WaitReceived at index 0 cannot pick
    // up the request of an earlier case.
    unsigned main = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ++main;
        Record r;
        // Kinds 1, 20 and 22 have no fill, and calling an empty std::function would throw.
        if (c.fill)
            c.fill(r);
        // A destination is given to all the cases because some kinds refuse to send without one,
        // as the two queries after the loop show.
        reply_destination dest;
        dest.message_callback = [](unsigned, const std::uint8_t*, std::size_t) {};
        dest.search_type = 1;
        const unsigned result = live.Query(r.b, static_cast<std::uint16_t>(main), c.kind, c.extra, dest);
        const Bytes got = WaitReceived(main);
        // The 16-byte head holds the sub code at 6, the body length at 8 and the seq at 12. This
        // assertion also stops on the empty result of a timed-out wait, before those fields are
        // read.
        ASSERT_GE(got.size(), 16u);
        EXPECT_EQ(load_u16(got.data() + 6), c.sub);
        EXPECT_EQ(load_u32(got.data() + 8), got.size() - 16);
        EXPECT_EQ(Bytes(got.begin() + 16, got.end()), c.body(r));
        if (c.kind == 2)
            EXPECT_EQ(result, 1u); // no reply awaited
        else if (vqnet::is_list_kind(static_cast<vqnet::timeout_task_type>(c.kind)))
            EXPECT_EQ(result, load_u32(got.data() + 12)); // the request number is its seq
        else
            EXPECT_LE(result, 1u); // the echo ended it
    }
    // A kind-22 record without a destination, a kind-23 one without a search type.
    Record r;
    EXPECT_EQ(live.Query(r.b, 699, 22, 0, {}), 0u);
    EXPECT_EQ(live.Query(r.b, 699, 23, 0, {}), 0u);
}

// Gathers what the callbacks deliver. The lock is needed because deliveries can arrive on another
// thread while the test polls the counts.
struct Collected {
    std::mutex m;
    std::vector<std::pair<unsigned, Bytes>> messages; // (main, body); body empty and main 0xFFFF... for null
    std::vector<Bytes> records;
    int ends = 0;
    int nulls = 0;
    void message(unsigned main, const std::uint8_t* body, std::size_t len)
    {
        std::lock_guard<std::mutex> lock(m);
        // A null body is counted here and also stored as an empty message, so count() includes it.
        // Only nulls tells it apart from a real reply of length 0.
        if (!body)
            ++nulls;
        messages.emplace_back(main, body ? Bytes(body, body + len) : Bytes());
    }
    void record(const std::uint8_t* rec, std::size_t size)
    {
        std::lock_guard<std::mutex> lock(m);
        // A null record marks the end of a series; it is counted in ends and not stored, so
        // records holds real records only.
        if (!rec)
            ++ends;
        else
            records.emplace_back(rec, rec + size);
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m);
        return messages.size();
    }
};

// Both callbacks keep a reference to c, so it must live until the request has finished or been
// stopped.
reply_destination MessagesTo(Collected& c)
{
    reply_destination d;
    d.message_callback = [&c](unsigned main, const std::uint8_t* b, std::size_t n) { c.message(main, b, n); };
    d.record_callback = [&c](const std::uint8_t* r, std::size_t n) { c.record(r, n); };
    return d;
}

// Checks about every 10 ms, ms / 10 times, then once more at the end, so a condition that turns
// true during the last sleep still counts. The time spent in pred itself is not part of the limit.
bool WaitFor(const std::function<bool()>& pred, int ms = 5000)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Single-reply deliveries by kind.
TEST_F(MediaRequests, SingleReplyDeliveries)
{
    Json::Value spec;
    // Kind 1 with reply sub 52: 32 reply bytes into the record from offset 4.
    spec["body_hex"] = std::string(80, 'c');
    Handler("101/52", spec);
    Record ptz;
    const Bytes before = ptz.range(0, 44);
    reply_destination d1;
    d1.ptz_record = ptz.b;
    EXPECT_EQ(live.Query(ptz.b, 101, 1, 52, d1), 1u);
    EXPECT_EQ(ptz.range(4, 32), Bytes(32, 0xCC));
    EXPECT_EQ(ptz.range(0, 4), Bytes(before.begin(), before.begin() + 4));
    // The reply body is 40 bytes (80 hex digits) but only 32 are taken, filling offsets 4 to 35.
    // Byte 36 would change if the whole reply were copied.
    EXPECT_EQ(ptz.b[36], before[36]);

    // Kind 3: the body into the output, at most its size.
    Json::Value k3;
    k3["body_len"] = 40;
    Handler("503", k3);
    Record r3;
    // A buffer size of 0 leaves nothing to send from the pointer field, which still holds pattern
    // bytes. Other records below do the same.
    r3.u32(16, 0);
    r3.u32(36, 2000);
    Bytes out(16, 0);
    reply_destination d3;
    d3.output = out.data();
    d3.output_size = out.size();
    EXPECT_EQ(live.Query(r3.b, 503, 3, 0, d3), 1u);
    EXPECT_EQ(out[0], 1); // pattern byte 0
    // Pattern byte i of a reply is 7 * i + 1, so byte 15 is 106. The reply's 40 bytes are cut to
    // the 16 of the output.
    EXPECT_EQ(out[15], static_cast<std::uint8_t>(7 * 15 + 1));

    // Kind 6: a parameter reply with a list; a shorter record arrives in the caller's size.
    Json::Value k6;
    k6["param"]["len"] = 20;
    k6["param"]["list_count"] = 2;
    k6["param"]["list_len"] = 12;
    Handler("506", k6);
    const Bytes data = WithLength(8, 8, 0);
    Record r6;
    r6.ptr(8, data.data());
    r6.u32(56, 2000);
    // Filled with 0xFF so that the zeros expected behind the device's 20 bytes must have been
    // written by the delivery.
    Bytes param(32, 0xFF);
    std::vector<Bytes> elements;
    reply_destination d6;
    d6.output = param.data();
    d6.output_size = param.size();
    d6.param_size = param.size();
    d6.list_element_size = 16;
    d6.list_callback = [&](const std::uint8_t* e, std::size_t n) { elements.emplace_back(e, e + n); };
    EXPECT_EQ(live.Query(r6.b, 506, 6, 0, d6), 1u);
    // The length field is rewritten from the device's 20 to the caller's 32, with bytes 20 to 31
    // zeroed. The 12-byte list elements grow to 16 in the same way.
    EXPECT_EQ(load_u32(param.data()), 32u);
    EXPECT_EQ(param[4], 1);
    EXPECT_EQ(Bytes(param.begin() + 20, param.end()), Bytes(12, 0));
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(load_u32(elements[0].data()), 16u);
    EXPECT_EQ(elements[0][4], 0xEE);
    EXPECT_EQ(Bytes(elements[0].begin() + 12, elements[0].end()), Bytes(4, 0));

    // A parameter reply whose T is not its length - 4 gives 0.
    k6["param"]["t"] = 99;
    Handler("506", k6);
    EXPECT_EQ(live.Query(r6.b, 506, 6, 0, d6), 0u);

    // Kinds 9 and 11: 40-byte device records reach 56- and 76-byte callers padded.
    Json::Value recs;
    recs["records"]["len"] = 40;
    recs["records"]["count"] = 3;
    Handler("111", recs);
    // The same three 40-byte records are requested through two kinds that differ in the size
    // handed to the caller.
    for (const auto& [kind, size] : {std::pair<int, std::size_t>{9, 56}, {11, 76}}) {
        Record r9;
        r9.u32(0, 101);
        Collected got;
        EXPECT_EQ(live.Query(r9.b, 111, kind, 0, MessagesTo(got)), 1u);
        ASSERT_EQ(got.records.size(), 3u);
        EXPECT_EQ(got.ends, 1);
        for (const Bytes& rec : got.records) {
            ASSERT_EQ(rec.size(), size);
            // Length is rewritten to 56 or 76, byte 39 is the last one from the device, and the 16
            // or 36 bytes after it are zero.
            EXPECT_EQ(load_u32(rec.data()), size);
            EXPECT_EQ(rec[39], 39);
            EXPECT_EQ(Bytes(rec.begin() + 40, rec.end()), Bytes(size - 40, 0));
        }
    }
    // A result type the kind does not know gives 0 and nothing.
    Record r9;
    r9.u32(0, 7);
    Collected none;
    EXPECT_EQ(live.Query(r9.b, 111, 9, 0, MessagesTo(none)), 0u);
    EXPECT_TRUE(none.records.empty());

    // Ack 50 gives 2, another ack 0.
    Json::Value refused;
    refused["ack"] = 50;
    Handler("517", refused);
    Record r17;
    r17.u32(16, 0);
    EXPECT_EQ(live.Query(r17.b, 517, 17, 0), 2u);
    refused["ack"] = 3;
    Handler("517", refused);
    EXPECT_EQ(live.Query(r17.b, 517, 17, 0), 0u);

    // Kind 16: the body as text.
    Json::Value text;
    text["body_hex"] = vqnettest::ToHex(Bytes{'{', '}', 'x'});
    Handler("516", text);
    std::string seen;
    reply_destination d16;
    // Exactly n characters are taken, so nothing here depends on a terminating zero.
    d16.text_callback = [&](const char* t, std::size_t n) { seen.assign(t, n); };
    EXPECT_EQ(live.Query(r17.b, 516, 16, 0, d16), 1u);
    EXPECT_EQ(seen, "{}x");
}

// A single request ends exactly once: by its reply (a second reply under the same seq is
// dropped), its time-out (the record's, or the shortened default for 0), or a stop.
TEST_F(MediaRequests, SingleRequestEndsExactlyOnce)
{
    // The second reply is longer and comes 50 ms later. If it were delivered, out[4] would become
    // 29 (7 * 4 + 1) instead of staying 0.
    Json::Value twice;
    twice["replies"][0]["body_len"] = 4;
    twice["replies"][1]["body_len"] = 8;
    twice["replies"][1]["delay_ms"] = 50;
    Handler("520", twice);
    Record r;
    r.u32(16, 0);
    r.u32(36, 0);
    Bytes out(8, 0);
    reply_destination d;
    d.output = out.data();
    d.output_size = out.size();
    EXPECT_EQ(live.Query(r.b, 520, 3, 0, d), 1u);
    // Waits well past the second reply's delay; out and d must stay alive until then.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(out, (Bytes{1, 8, 15, 22, 0, 0, 0, 0}));
    EXPECT_EQ(live.OnIo<std::size_t>([&] { return live.conn->pending_single(); }), 0u);

    // Time-outs: the record's 150 ms, the default (shortened to 400 ms) for 0.
    for (std::uint32_t ms : {150u, 0u}) {
        r.u32(36, ms);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(live.Query(r.b, 699, 3, 0), 0u);
        const auto took = std::chrono::steady_clock::now() - t0;
        // The wait may not be shorter than the time-out in force, 150 ms or 400 ms; the upper
        // limit only leaves room for a slow machine.
        EXPECT_GE(took, std::chrono::milliseconds(ms ? ms : 400));
        EXPECT_LT(took, std::chrono::milliseconds(3000));
    }
    // Kind 8's long default (shortened to 500 ms).
    Record r8;
    r8.u32(24, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(live.Query(r8.b, 699, 8, 0), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(live.OnIo<std::size_t>([&] { return live.conn->pending_single(); }), 0u);

    // A stop ends a waiting request with 0.
    r.u32(36, 20000);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        live.Stop();
    });
    EXPECT_EQ(live.Query(r.b, 699, 3, 0), 0u);
    stopper.join();
}

// List requests: the seq at once; replies to the message callback; open for 309 until
// stop_task, after which its replies go nowhere; finished by the first reply otherwise;
// the 723 piece list joined; 367 as a 72-byte record.
TEST_F(MediaRequests, ListRequests)
{
    // Bodies of 5, 6 and 7 bytes. The last is held back 600 ms, which leaves time to stop the
    // request between the second and third replies.
    Json::Value three;
    for (int i = 0; i < 3; ++i)
        three["replies"][i]["body_len"] = 5 + i;
    three["replies"][2]["delay_ms"] = 600;
    Handler("309", three);
    Record r;
    r.u16(0, 1);
    r.u32(16, 0);
    Collected got;
    const unsigned seq = live.Query(r.b, 309, 4, 0, MessagesTo(got));
    ASSERT_GT(seq, 0u);
    ASSERT_TRUE(WaitFor([&] { return got.count() == 2; }));
    // Two replies have arrived and the request is still listed: main 309 is not finished by a
    // reply.
    EXPECT_EQ(live.OnIo<std::size_t>([&] { return live.conn->pending_list(); }), 1u);
    Bytes stop_body = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    // In the record passed to stop_task, offset 0 holds the main code of the message to send, 310,
    // with its body pointer at 8 and size at 16. The seq names the request to close.
    Record stop;
    stop.u16(0, 310);
    stop.ptr(8, stop_body.data());
    stop.u32(16, static_cast<std::uint32_t>(stop_body.size()));
    NetIo().sync_call([&] { live.conn->stop_task(seq, stop.b); });
    const Bytes sent = WaitReceived(310);
    ASSERT_EQ(sent.size(), 16u + stop_body.size());
    EXPECT_EQ(load_u32(sent.data() + 8), stop_body.size());
    EXPECT_EQ(Bytes(sent.begin() + 16, sent.end()), stop_body);
    // 900 ms outlasts the 600 ms delay, so the third reply has had time to come in.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(got.count(), 2u); // the third reply went nowhere
    EXPECT_EQ(got.nulls, 0);

    // Main 302 is finished by its first reply.
    Json::Value two;
    two["replies"][0]["body_len"] = 3;
    two["replies"][1]["body_len"] = 4;
    Handler("302", two);
    Collected once;
    ASSERT_GT(live.Query(r.b, 302, 4, 0, MessagesTo(once)), 0u);
    ASSERT_TRUE(WaitFor([&] { return once.count() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(once.count(), 1u);
    EXPECT_EQ(live.OnIo<std::size_t>([&] { return live.conn->pending_list(); }), 0u);

    // The 723 piece list of main 211: joined; past the body or not advancing: nothing.
    const Bytes data = WithLength(8, 8, 0);
    Record r723;
    r723.u16(0, 723);
    r723.ptr(8, data.data());
    struct PieceCase {
        int step, total_extra; // step -1: each piece's own length
        bool delivered;
    };
    // The pieces are 2 and 3 bytes long. The first case is well formed and joins to 5 bytes, the
    // second announces 9 bytes more than the body has, and in the third a step of 0 never moves to
    // the next piece.
    for (const PieceCase& pc : {PieceCase{-1, 0, true}, PieceCase{-1, 9, false}, PieceCase{0, 0, false}}) {
        Json::Value pieces;
        pieces["pieces"].append("0102");
        pieces["pieces"].append("030405");
        if (pc.step >= 0)
            pieces["step"] = pc.step;
        pieces["total_extra"] = pc.total_extra;
        Handler("211/723", pieces);
        Collected joined;
        ASSERT_GT(live.Query(r723.b, 211, 4, 0, MessagesTo(joined)), 0u);
        // Waits for the request to leave the list, because the malformed cases deliver no message
        // to wait for.
        ASSERT_TRUE(WaitFor([&] { return live.OnIo<std::size_t>([&] { return live.conn->pending_list(); }) == 0; }));
        if (pc.delivered) {
            ASSERT_EQ(joined.count(), 1u);
            // The joined list is reported under 723, the sub code, not under main 211.
            EXPECT_EQ(joined.messages[0].first, 723u);
            EXPECT_EQ(joined.messages[0].second, (Bytes{1, 2, 3, 4, 5}));
        } else {
            EXPECT_EQ(joined.count(), 0u);
        }
    }

    // Main 367: a 72-byte record with the ack.
    Json::Value ack7;
    ack7["ack"] = 7;
    Handler("367", ack7);
    Collected status;
    ASSERT_GT(live.Query(r.b, 367, 4, 0, MessagesTo(status)), 0u);
    ASSERT_TRUE(WaitFor([&] { return status.count() == 1; }));
    // The record starts with its own size, 72, followed by the reply's ack at offset 4.
    ASSERT_EQ(status.messages[0].second.size(), 72u);
    EXPECT_EQ(load_u32(status.messages[0].second.data()), 72u);
    EXPECT_EQ(load_u32(status.messages[0].second.data() + 4), 7u);

    // Kind 12 (main 111, request sub 101, result type 1): 56-byte records, finished.
    Json::Value recs;
    recs["records"]["len"] = 40;
    recs["records"]["count"] = 2;
    Handler("111", recs);
    Record r12;
    r12.u16(0, 101);
    Collected records;
    reply_destination d12 = MessagesTo(records);
    d12.result_type = 1;
    ASSERT_GT(live.Query(r12.b, 111, 12, 0, d12), 0u);
    // The end marker is awaited under the lock; once it has been counted, both records are already
    // stored.
    ASSERT_TRUE(WaitFor([&] { std::lock_guard<std::mutex> l(records.m); return records.ends == 1; }));
    EXPECT_EQ(records.records.size(), 2u);
    EXPECT_EQ(load_u32(records.records[0].data()), 56u);
}

// Main 429 stays open, except for the JSON kinds whose record's byte 40 is set.
TEST_F(MediaRequests, JsonListRequestsOn429)
{
    Json::Value two;
    // The replies are the texts {} and [], in hex.
    two["replies"][0]["body_hex"] = "7b7d";
    two["replies"][1]["body_hex"] = "5b5d";
    Handler("429", two);
    for (const auto& [byte40, want] : {std::pair<int, std::size_t>{0, 2}, {1, 1}}) {
        SCOPED_TRACE(byte40);
        const Bytes text = {'{', '}'};
        Record r;
        r.ptr(8, text.data());
        r.u32(16, 2);
        // Must be set for both cases, since the pattern value at this offset is 201, not 0.
        r.b[40] = static_cast<std::uint8_t>(byte40);
        Collected got;
        const unsigned seq = live.Query(r.b, 429, 18, 0, MessagesTo(got));
        ASSERT_GT(seq, 0u);
        ASSERT_TRUE(WaitFor([&] { return got.count() >= want; }));
        // Gives an unwanted second reply time to show up when byte 40 is 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(got.count(), want);
        EXPECT_EQ(got.messages[0].second, (Bytes{'{', '}'}));
        EXPECT_EQ(live.OnIo<std::size_t>([&] { return live.conn->pending_list(); }), byte40 ? 0u : 1u);
        // Closes the request that is still open before got goes out of scope. When byte 40 is 1
        // the seq has already finished, and the call is made all the same.
        NetIo().sync_call([&] { live.conn->stop_task(seq, nullptr); });
    }
}

// A failing connection ends single requests with 0 and gives each list request one empty
// final delivery; no status follows a stop; the object goes once its last handler ran.
TEST_F(MediaRequests, FailureEndsEveryRequest)
{
    Record r;
    r.u32(16, 0);
    // Long enough that the time-out cannot be what ends the request.
    r.u32(36, 20000);
    Collected lists[2];
    unsigned list_seq[2];
    for (int i = 0; i < 2; ++i) {
        r.u16(0, 1);
        list_seq[i] = live.Query(r.b, 699, 4, 0, MessagesTo(lists[i]));
        ASSERT_GT(list_seq[i], 0u);
    }
    std::atomic<unsigned> single{vqnettest::kNoResult};
    std::thread waiter([&] { single = live.Query(r.b, 699, 3, 0); });
    // The failure is triggered only once the request is waiting, so it ends a pending request
    // rather than one not yet sent.
    ASSERT_TRUE(WaitFor([&] { return live.OnIo<std::size_t>([&] { return live.conn->pending_single(); }) == 1; }));
    // An envelope (main 10003) whose 32-byte body cannot hold its block.
    Json::Value bad;
    // The head reads main 13 27 = 0x2713 = 10003, sub 0, body length 0x20 = 32 and seq 0; the 64
    // zeros are the 32 body bytes.
    bad["raw"] = "00000000" "1327" "0000" "20000000" "00000000" + std::string(64, '0');
    ASSERT_TRUE(rec.Control(bad));
    waiter.join();
    EXPECT_EQ(single.load(), 0u);
    ASSERT_TRUE(live.owner->wait_status(3));
    for (Collected& c : lists) {
        ASSERT_EQ(c.count(), 1u);
        EXPECT_EQ(c.nulls, 1);
    }
    const std::size_t told = live.owner->events().size();
    // After the test drops its own reference, expiry of the weak pointer shows that no handler
    // still holds the connection.
    std::weak_ptr<vqnet::conn_media> weak = live.conn;
    live.conn.reset();
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }, 3000));
    EXPECT_EQ(live.owner->events().size(), told);
}

// Stops the connection at four different moments after its start without waiting for a status
// first, so a stop can fall in the middle of connecting. The event count is taken right after Stop
// and must not change.
TEST(MediaStop, NoStatusAfterStopAndFreedAfterItsHandlers)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(MediaRecorderConfig("127.0.37.90", 4)));
    for (int delay_ms : {0, 2, 10, 40}) {
        LiveMedia live;
        live.Start(rec);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        live.Stop();
        const std::size_t told = live.owner->events().size();
        std::weak_ptr<vqnet::conn_media> weak = live.conn;
        live.conn.reset();
        EXPECT_TRUE(WaitFor([&] { return weak.expired(); }, 3000)) << delay_ms;
        // Leaves time for a late status to arrive before the counts are compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(live.owner->events().size(), told);
    }
}

// Eight threads send synchronous requests while the connection fails and is stopped:
// every call gets an answer.
TEST(MediaStop, EightSendersWhileTheConnectionFails)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(MediaRecorderConfig("127.0.37.91", 4)));
    LiveMedia live;
    live.Start(rec);
    ASSERT_TRUE(live.owner->wait_status(101));
    std::atomic<bool> go{true};
    std::atomic<int> unanswered{0}, answered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&] {
            Record r;
            r.u32(16, 0);
            // The 3 s time-out is shorter than the 8 s Query waits, so even a request that gets no
            // reply should be answered before Query gives up with kNoResult.
            r.u32(36, 3000);
            while (go) {
                const unsigned v = live.Query(r.b, 540, 3, 0, {}, std::chrono::seconds(8));
                (v == vqnettest::kNoResult ? unanswered : answered)++;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Json::Value close;
    close["fault"] = "close";
    ASSERT_TRUE(rec.Control(close));
    ASSERT_TRUE(live.owner->wait_status(3));
    live.Stop();
    // The senders keep calling for another 100 ms, so requests made on a stopped connection are
    // covered too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    go = false;
    for (auto& s : senders)
        s.join();
    EXPECT_EQ(unanswered.load(), 0);
    // More than eight answers from eight threads means at least one sender completed more than one
    // request.
    EXPECT_GT(answered.load(), 8);
}

} // namespace

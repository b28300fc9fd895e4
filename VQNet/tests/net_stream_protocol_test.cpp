// The stream protocol of the live client against the recorder's stream side (written from
// the wire tables, with python3-cryptography's AES-GCM): the opening with "key_id" and
// after a reconnect "session_id", the JSON text form, sealing in version 0 and none in
// "v1", the peer-to-peer label, frames cut by ffprobe arriving byte-identical, the status
// texts of device results, the first-frame notices, request-more, and malformed messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "net_test_util.h"
#include "simrec_process.h"
#include "stream_fixture.h"
#include "stream_transport_fixture.h"
#include "vq_stream/resume_filter.h"
#include "vq_stream/session_text.h"
#include "vq_stream/stream_client.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::ParseJsonText;
using vqnettest::StreamEvent;
using vqnettest::StreamSink;

class NetStreamProtocol : public vqnettest::StreamTest {
protected:
    // A live handle on the device, started with the session text plus `extra`.
    std::unique_ptr<vq::vq_live_client_wrapper> Live(const Json::Value& extra = Json::Value(Json::objectValue),
                                                     std::uint8_t notice_a = 0, std::uint8_t notice_b = 0)
    {
        auto w = std::make_unique<vq::vq_live_client_wrapper>();
        Json::Value v;
        EXPECT_TRUE(ParseJsonText(SessionText(extra), v));
        vq::apply_session_keys(v, *w, true);
        w->stream_mode = "Mainstream";
        w->status_callback = &StreamSink::OnStatus;
        w->data_callback = &StreamSink::OnData;
        w->user_data = &m_sink;
        w->notice_a = notice_a;
        w->notice_b = notice_b;
        const bool reconnect = !extra.isMember("auto connect") || extra["auto connect"].asBool();
        EXPECT_EQ(w->start_client(reconnect, "test"), 0);
        return w;
    }
    vq::stream_client* Client(vq::vq_live_client_wrapper& w)
    {
        return static_cast<vq::stream_client*>(w.client.get());
    }
    Json::Value Set(const Json::Value& what)
    {
        Json::Value cmd;
        cmd["set"] = what;
        return m_rec.Ask(cmd);
    }
};

TEST_F(NetStreamProtocol, OpensWithKeyIdThenWithSessionIdAfterAReconnect)
{
    Json::Value cfg;
    cfg["auto_frames"] = 3;
    ASSERT_TRUE(StartDevice(cfg));
    Json::Value extra;
    extra["login_type_vq_p2p"] = true;
    auto w = Live(extra);
    ASSERT_TRUE(m_sink.WaitFrames(3));
    Json::Value close;
    close["close"] = true;
    ASSERT_TRUE(m_rec.Ask(close)["ok"].asBool());
    ASSERT_TRUE(m_sink.WaitStatus("network closed"));
    ASSERT_TRUE(m_sink.WaitFrames(6)) << "reconnected and streaming again";
    EXPECT_EQ(w->stop_client("test"), 0);

    const std::vector<Json::Value> opens = MessagesOfType(10);
    ASSERT_GE(opens.size(), 2u);
    Json::Value first, second;
    ASSERT_TRUE(ParseJsonText(opens[0]["head"].asString(), first));
    ASSERT_TRUE(ParseJsonText(opens[1]["head"].asString(), second));
    EXPECT_EQ(first["key_id"].asString(), "key-1");
    EXPECT_FALSE(first.isMember("session_id"));
    EXPECT_EQ(second["session_id"].asString(), "sess-1");
    EXPECT_FALSE(second.isMember("key_id"));

    // Every head and body in the styled form; version 0 seals each body (28 bytes more).
    for (const Json::Value& m : Messages()) {
        EXPECT_TRUE(m["styled"].asBool()) << m["head"].asString() << m["body"].asString();
        EXPECT_EQ(m["body_len"].asUInt(), m["body"].asString().size() + 28);
        EXPECT_EQ(m["magic"].asString(), "MPTg");
    }
    // The stream request names channel and stream; the label goes once per connection.
    const std::vector<Json::Value> requests = MessagesOfType(1);
    ASSERT_GE(requests.size(), 2u);
    Json::Value body;
    ASSERT_TRUE(ParseJsonText(requests[0]["body"].asString(), body));
    EXPECT_EQ(body["channel"].asInt(), 1);
    EXPECT_EQ(body["stream_mode"].asString(), "Mainstream");
    EXPECT_EQ(body["check_id"].asString(), "check-1");
    // The device logs a connection's end when its reader sees it, which may be after our
    // stop has returned: wait for both ends (bounded) before counting.
    const auto closedCount = [&] {
        int n = 0;
        for (const Json::Value& e : m_rec.WireLog())
            n += e.isMember("closed") ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 250 && closedCount() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int labels = 0, conns = 0;
    for (const Json::Value& e : m_rec.WireLog()) {
        if (e.isMember("label")) {
            ++labels;
            EXPECT_EQ(e["label"].asString(), "[stream] preview_ch_1");
            EXPECT_TRUE(e["label_nul"].asBool());
        }
        if (e.isMember("closed"))
            ++conns;
    }
    EXPECT_EQ(labels, 2);
    EXPECT_GE(conns, 2);
}

TEST_F(NetStreamProtocol, VersionOneSealsNothingEitherWay)
{
    Json::Value cfg;
    cfg["auto_frames"] = 4;
    cfg["version"] = "v1";
    ASSERT_TRUE(StartDevice(cfg));
    Json::Value extra;
    extra["version"] = "v1";
    auto w = Live(extra);
    ASSERT_TRUE(m_sink.WaitFrames(4));
    EXPECT_EQ(w->stop_client("test"), 0);
    const std::vector<Json::Value> all = Messages();
    ASSERT_GE(all.size(), 2u);
    for (const Json::Value& m : all) {
        EXPECT_TRUE(m["styled"].asBool());
        EXPECT_EQ(m["body_len"].asUInt(), m["body"].asString().size());
    }
}

TEST_F(NetStreamProtocol, FramesArriveByteIdenticalWhateverPartIsSealed)
{
    for (const char* seal : {"none", "prefix", "whole"}) {
        SCOPED_TRACE(seal);
        m_sink.Clear();
        Json::Value cfg;
        cfg["auto_frames"] = 30;
        cfg["frame_seal"] = seal;
        ASSERT_TRUE(StartDevice(cfg));
        auto w = Live();
        ASSERT_TRUE(m_sink.WaitFrames(30));
        Json::Value stats;
        stats["stats"] = true;
        const Json::Value answer = m_rec.Ask(stats);
        EXPECT_EQ(w->stop_client("test"), 0);
        EXPECT_EQ(answer["frames_sent"].asInt(), 30);
        const auto frames = m_sink.Frames();
        EXPECT_EQ(vqnettest::Sha256Hex(frames), answer["sha256"].asString());
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0][4], 'I') << "the stream starts with its key frame";
        m_rec.Stop();
    }
}

TEST_F(NetStreamProtocol, EachDeviceResultHasItsStatusText)
{
    ASSERT_TRUE(StartDevice());
    const std::map<int, std::string> texts = {
        {400, "id not found"}, {401, "id not found"}, {402, "id not found"}, {403, "json format invalid"},
        {404, "get frame error"}, {405, "decrypt faild"}, {406, "msg type error"}, {408, "no authority"},
        {409, "no resource"}, {410, "close direct"}, {411, "talk busy"}, {412, "talk fail"},
        {413, "not enough bandwidth"}, {414, "device playback"}, {415, "four eye authority failed"},
        {416, "in_ECO_mode"},
    };
    for (int result = 400; result <= 416; ++result) {
        SCOPED_TRACE(result);
        m_sink.Clear();
        Json::Value set;
        set["open_result"] = result;
        ASSERT_TRUE(Set(set)["ok"].asBool());
        Json::Value extra;
        extra["auto connect"] = false;
        auto w = Live(extra);
        ASSERT_TRUE(m_sink.WaitStatus("network closed"));
        EXPECT_EQ(w->stop_client("test"), 0);
        std::vector<std::string> statuses;
        for (const std::string& s : m_sink.Statuses()) {
            Json::Value v;
            ASSERT_TRUE(ParseJsonText(s, v)) << s;
            if (v.isMember("status"))
                statuses.push_back(v["status"].asString());
        }
        std::vector<std::string> expected = {"start open stream", "open stream failed"};
        if (texts.count(result))
            expected.push_back(texts.at(result));
        expected.push_back("network closed");
        EXPECT_EQ(statuses, expected);
    }
}

TEST_F(NetStreamProtocol, FirstFrameNoticesFollowTheFlags)
{
    Json::Value cfg;
    cfg["auto_frames"] = 2;
    ASSERT_TRUE(StartDevice(cfg));
    struct row {
        std::uint8_t a, b;
        std::uint32_t mark;
        bool header;
    };
    for (const row& r : {row{1, 1, 0, true}, row{0, 1, 1, true}, row{0, 0, 2, false}}) {
        SCOPED_TRACE(r.mark);
        m_sink.Clear();
        auto w = Live(Json::Value(Json::objectValue), r.a, r.b);
        ASSERT_TRUE(m_sink.WaitFrames(2));
        EXPECT_EQ(w->stop_client("test"), 0);
        const auto events = m_sink.Events();
        std::size_t arrived = 0, notice = 0, frame = 0;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].what == StreamEvent::status && events[i].text.find("network frame arrieved") != std::string::npos)
                arrived = i + 1;
            if (events[i].what == StreamEvent::notice && !notice)
                notice = i + 1;
            if (events[i].what == StreamEvent::frame && !frame)
                frame = i + 1;
        }
        ASSERT_TRUE(arrived && notice && frame);
        EXPECT_LT(arrived, notice);
        EXPECT_LT(notice, frame);
        const std::vector<std::uint8_t>& n = events[notice - 1].bytes;
        const std::vector<std::uint8_t>& f = events[frame - 1].bytes;
        std::uint32_t mark = 0;
        std::memcpy(&mark, n.data() + 8, 4);
        EXPECT_EQ(mark, r.mark);
        std::vector<std::uint8_t> expect_head(8, 0);
        if (r.header) {
            expect_head.assign(f.begin(), f.begin() + 8);
            expect_head[7] &= 0x81;
        }
        EXPECT_EQ(std::vector<std::uint8_t>(n.begin(), n.begin() + 8), expect_head);
        EXPECT_EQ(std::vector<std::uint8_t>(n.begin() + 12, n.end()), std::vector<std::uint8_t>(28, 0));
        EXPECT_EQ(w->notice_a, 0);
        EXPECT_EQ(w->notice_b, r.a ? 1 : 0) << "one flag used up per first frame";
    }
}

TEST_F(NetStreamProtocol, RequestMoreWaitsForTheConsumerUntilForced)
{
    Json::Value cfg;
    cfg["auto_frames"] = 3;
    cfg["after_frames"] = "type4";
    ASSERT_TRUE(StartDevice(cfg));
    m_sink.accept = false;
    auto w = Live();
    ASSERT_TRUE(m_sink.WaitFrames(3));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(MessagesOfType(5).empty()) << "held back while the consumer is full";
    ASSERT_TRUE(Client(*w)->request_more_from_outside());
    EXPECT_TRUE(WaitMessages(5, 1));

    // A consumer that takes its frames gets the request-more at once.
    m_sink.accept = true;
    Json::Value more;
    more["type4"] = true;
    ASSERT_TRUE(m_rec.Ask(more)["ok"].asBool());
    EXPECT_TRUE(WaitMessages(5, 2));
    EXPECT_EQ(w->stop_client("test"), 0);
}

TEST_F(NetStreamProtocol, EndNoticesGoToTheDataCallback)
{
    Json::Value cfg;
    cfg["auto_frames"] = 2;
    cfg["after_frames"] = "end7";
    ASSERT_TRUE(StartDevice(cfg));
    auto w = Live();
    ASSERT_TRUE(m_sink.WaitStatus("file net end"));
    EXPECT_EQ(w->stop_client("test"), 0);
    const auto events = m_sink.Events();
    ASSERT_FALSE(events.empty());
    bool ended = false;
    for (const auto& e : events)
        ended = ended || e.what == StreamEvent::end;
    EXPECT_TRUE(ended);
    EXPECT_EQ(m_sink.Frames().size(), 2u);
}

TEST_F(NetStreamProtocol, MalformedMessagesEndTheConnectionWithTheirCode)
{
    Json::Value cfg;
    cfg["frame_seal"] = "none";
    ASSERT_TRUE(StartDevice(cfg));
    const std::vector<std::pair<const char*, int>> rows = {
        {"head_len_zero", vq::net_frame_head_size_incorrect},
        {"body_len_zero", vq::net_frame_head_size_incorrect},
        {"too_big", vq::net_head_size_too_big},
        {"short_body", vq::net_decript_error},
        {"bad_tag", vq::net_decript_error},
        {"enc_len_beyond", vq::net_frame_body_size_error},
        {"enc_len_small", vq::net_frame_body_size_error},
        {"bad_magic", vq::net_frame_tag_error_or_size_too_big},
        {"frame_size_beyond", vq::net_frame_body_size_error},
        {"frame_short", vq::net_frame_body_size_error},
        {"bad_json", vq::net_parse_json_error},
        {"wrong_type", vq::net_parse_json_error},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        m_sink.Clear();
        Json::Value extra;
        extra["auto connect"] = false;
        auto w = Live(extra);
        ASSERT_TRUE(m_sink.WaitStatus("open stream success"));
        Json::Value bad;
        bad["malformed"] = row.first;
        ASSERT_EQ(m_rec.Ask(bad)["sent"].asInt(), 1);
        ASSERT_TRUE(m_sink.WaitStatus("network closed"));
        EXPECT_EQ(Client(*w)->last_unpack_error.load(), row.second);
        EXPECT_EQ(w->stop_client("test"), 0);
    }
}

// A stream that, once open, drips a message claiming 16 MiB one byte at a time never lets
// the read time-out expire; the message's own time-out ends the connection as a silent
// device's would be ended.
TEST_F(NetStreamProtocol, AMessageDrippedByteByByteEndsTheConnectionInTime)
{
    Json::Value cfg;
    cfg["frame_seal"] = "none";
    ASSERT_TRUE(StartDevice(cfg));
    vq::tcp_client::default_timing().tick = 20ms;
    Json::Value extra;
    extra["auto connect"] = false;
    auto w = Live(extra);
    std::vector<std::string> stops;
    std::mutex stops_mutex;
    ASSERT_TRUE(m_sink.WaitStatus("open stream success"));
    ASSERT_TRUE(vqnet::net_pool().get_io_context().sync_call([&] {
        Client(*w)->stop_observer = [&](const std::string& m) {
            std::lock_guard<std::mutex> lock(stops_mutex);
            stops.push_back(m);
        };
    }));
    Json::Value drip;
    drip["drip"] = 10;
    ASSERT_EQ(m_rec.Ask(drip)["sent"].asInt(), 1);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_sink.WaitStatus("network closed"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(w->stop_client("test"), 0);
    std::lock_guard<std::mutex> lock(stops_mutex);
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.front(), "message time out");
}

// Arrival times of one device's frames.
struct FrameClock {
    static void OnStatus(const char*, void*) {}
    static bool OnData(const char*, unsigned, void* user)
    {
        auto* self = static_cast<FrameClock*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->times.push_back(std::chrono::steady_clock::now());
        return true;
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
};

// The processor time of this whole process (every thread), user and system.
std::chrono::milliseconds OversizedJsonProcessCpuTime()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::milliseconds(static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// A device that sends JSON texts as large as a message may be (a flat array of eight
// million numbers) costs neither memory nor time: the message is dropped unparsed, its
// stream goes on, and another device's frames, which share the network thread, keep
// coming. Time is counted as the processor time this process spends while the texts
// arrive, beyond what plain streaming costs over the same time, not as the wait between
// two frames: on a starved machine that wait grows with the load, while the work done does
// not. Receiving the three texts (48 MiB) costs little of it; building them into trees, or
// copying a text once per read while it arrives, costs seconds.
TEST_F(NetStreamProtocol, OversizedJsonIsDroppedWithoutAmplification)
{
    // Both devices stream all along: a silent stream would be given up by its read timer.
    Json::Value hostile_cfg;
    hostile_cfg["frame_seal"] = "none";
    hostile_cfg["frames"] = 200;
    hostile_cfg["auto_frames"] = 200;
    hostile_cfg["frame_interval"] = 0.1;
    ASSERT_TRUE(StartDevice(hostile_cfg));
    vqnettest::SimRec steady;
    Json::Value steady_cfg;
    steady_cfg["frames"] = 200;
    steady_cfg["auto_frames"] = 200;
    steady_cfg["frame_interval"] = 0.05;
    ASSERT_TRUE(steady.StartMptg(steady_cfg));

    auto hostile = Live();
    ASSERT_TRUE(m_sink.WaitStatus("open stream success"));

    FrameClock clock;
    auto other = std::make_unique<vq::vq_live_client_wrapper>();
    Json::Value v;
    Json::Value extra;
    extra["auto connect"] = false;
    extra["media port"] = steady.port();
    ASSERT_TRUE(ParseJsonText(SessionText(extra), v));
    vq::apply_session_keys(v, *other, true);
    other->stream_mode = "Mainstream";
    other->status_callback = &FrameClock::OnStatus;
    other->data_callback = &FrameClock::OnData;
    other->user_data = &clock;
    ASSERT_EQ(other->start_client(false, "test"), 0);
    for (int i = 0; i < 250 && clock.Count() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(clock.Count(), 5u);

    // The control: what both streams cost per second of plain streaming, on this machine
    // at its present load.
    const auto control_began = std::chrono::steady_clock::now();
    const std::chrono::milliseconds control_cpu_before = OversizedJsonProcessCpuTime();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double control_cpu_per_second =
        double((OversizedJsonProcessCpuTime() - control_cpu_before).count()) /
        double(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - control_began)
                   .count());

    ASSERT_TRUE(vqnettest::ResetPeakResident());
    const long start_kib = vqnettest::PeakResidentKib();
    ASSERT_GT(start_kib, 0);
    const std::size_t before = clock.Count();
    const std::size_t hostile_before = m_sink.Frames().size();
    const auto phase_began = std::chrono::steady_clock::now();
    const std::chrono::milliseconds cpu_before = OversizedJsonProcessCpuTime();
    for (const char* name : {"json_array_head", "json_array_body", "json_array_head"}) {
        SCOPED_TRACE(name);
        Json::Value bad;
        bad["malformed"] = name;
        // The stream reconnects by itself if anything ended it meanwhile (bounded).
        int sent = 0;
        for (int i = 0; i < 50 && sent == 0; ++i) {
            sent = m_rec.Ask(bad)["sent"].asInt();
            if (sent == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(sent, 1);
    }
    // The hostile stream goes on: frames sent after the texts arrive.
    EXPECT_TRUE(m_sink.WaitFrames(hostile_before + 3, std::chrono::seconds(20)));
    const std::size_t seen = clock.Count();
    for (int i = 0; i < 100 && clock.Count() < seen + 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const std::chrono::milliseconds cpu_spent = OversizedJsonProcessCpuTime() - cpu_before;
    const auto phase_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - phase_began);
    // Beyond the streams' own cost over the same time, taking in the three texts may cost
    // up to two and a half seconds. Taking in their 48 MiB costs about one on a loaded
    // machine; copying each text once per 128 KiB read while it arrives, the fault this
    // guards, costs five to ten.
    const auto cpu_allowed =
        std::chrono::milliseconds(2500 + static_cast<long long>(control_cpu_per_second * double(phase_ms.count())));

    EXPECT_LT(vqnettest::PeakResidentKib() - start_kib, 64 * 1024);
    EXPECT_GE(clock.Count(), before + 5);
    EXPECT_LT(cpu_spent.count(), cpu_allowed.count())
        << "processor time spent while the oversized texts arrived, over " << phase_ms.count()
        << " ms; plain streaming costs " << control_cpu_per_second * 1000 << " ms per second";
    EXPECT_EQ(hostile->stop_client("test"), 0);
    EXPECT_EQ(other->stop_client("test"), 0);
    steady.Stop();
}

// Splits bytes into whole messages (16-byte head with the length of the rest at 12).
std::vector<std::string> SplitMessages(const std::string& bytes)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at + 16 <= bytes.size()) {
        std::uint32_t rest = 0;
        std::memcpy(&rest, bytes.data() + at + 12, 4);
        if (at + 16 + rest > bytes.size())
            break;
        out.push_back(bytes.substr(at, 16 + rest));
        at += 16 + rest;
    }
    return out;
}

TEST_F(NetStreamProtocol, NothingButTheOpeningGoesOutBeforeTheStreamIsOpen)
{
    // A peer that accepts the opening (session and check ids known from then on) and
    // never answers the stream request: the heartbeat ticks (every 3 ticks of 20 ms) find
    // the stream not open and send nothing, until the read time-out ends the connection.
    std::string got;
    auto server = std::make_unique<vqnettest::LoopbackServer>([&](int fd, int index) {
        if (index != 0)
            return;
        got = vqnettest::ReadFor(fd, 40ms);
        const std::string head = "{\"msg_type\":10}", body = "{\"check_id\":\"c\",\"session_id\":\"s\"}";
        std::string m = "MPTg";
        for (std::uint32_t v : {static_cast<std::uint32_t>(head.size()), static_cast<std::uint32_t>(body.size()),
                                static_cast<std::uint32_t>(head.size() + body.size())})
            m.append(reinterpret_cast<const char*>(&v), 4);
        m += head + body;
        send(fd, m.data(), m.size(), MSG_NOSIGNAL);
        got += vqnettest::ReadFor(fd, 600ms);
    });
    vq::tcp_client::default_timing().tick = 20ms;
    auto w = std::make_unique<vq::vq_live_client_wrapper>();
    w->session.address = "127.0.0.1";
    w->session.port = static_cast<int>(server->port());
    w->session.key_id = "key-1";
    w->session.version = 1;
    w->session.channel = 1;
    w->stream_mode = "Mainstream";
    w->status_callback = &StreamSink::OnStatus;
    w->data_callback = &StreamSink::OnData;
    w->user_data = &m_sink;
    ASSERT_EQ(w->start_client(false, "test"), 0);
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(w->stop_client("test"), 0);
    server.reset();
    const std::vector<std::string> messages = SplitMessages(got);
    ASSERT_EQ(messages.size(), 2u) << "the opening and the stream request, no heartbeat";
    EXPECT_NE(messages[1].find("\"msg_type\" : 1"), std::string::npos);
    EXPECT_EQ(m_sink.CountStatus("open stream success"), 0);
    EXPECT_EQ(m_sink.CountStatus("network closed"), 1) << "ended by the read time-out";
}

TEST(NetStreamResume, FilterTable)
{
    vq::resume_state known;
    known.in_sync = false;
    known.last_type = 'P';
    known.last_frame_time = 1000;
    known.last_key_time = 800;
    known.last_frame_no = 50;
    vq::resume_state unknown;
    unknown.in_sync = false;
    using K = vq::stream_kind;
    using V = vq::resume_verdict;
    struct row {
        K kind;
        const vq::resume_state* state;
        char type;
        std::uint64_t time;
        std::uint32_t no;
        int direction;
        V verdict;
    };
    const row rows[] = {
        {K::live, &unknown, 'P', 5, 1, 0, V::accept},
        {K::live, &known, 'I', 2000, 60, 0, V::drop_unknown},
        {K::talk, &known, 'A', 2000, 60, 0, V::drop_unknown},
        {K::remote_playback, &unknown, 'P', 1, 1, 0, V::accept},
        {K::remote_playback, &known, 'I', 1001, 1, 0, V::accept},
        {K::remote_playback, &known, 'V', 1001, 1, 0, V::accept},
        {K::remote_playback, &known, 'I', 1000, 1, 0, V::drop},
        {K::remote_playback, &known, 'P', 5000, 99, 0, V::drop},
        {K::remote_playback, &known, 'A', 5000, 99, 0, V::drop},
        {K::remote_playback, &known, 'I', 999, 1, -1, V::accept},
        {K::remote_playback, &known, 'I', 1001, 1, -1, V::drop},
        {K::download, &unknown, 'A', 1, 1, 0, V::accept},
        {K::download, &known, 'P', 801, 51, 0, V::accept},
        {K::download, &known, 'I', 900, 51, 0, V::accept},
        {K::download, &known, 'V', 900, 51, 0, V::accept},
        {K::download, &known, 'P', 801, 50, 0, V::drop},
        {K::download, &known, 'P', 800, 51, 0, V::drop},
        {K::download, &known, 'A', 900, 51, 0, V::drop},
    };
    for (const row& r : rows)
        EXPECT_EQ(vq::resume_filter(r.kind, *r.state, r.type, r.time, r.no, r.direction), r.verdict)
            << static_cast<int>(r.kind) << " " << r.type << " " << r.time << " " << r.no << " " << r.direction;
}

TEST(NetStreamTexts, StatusKindsAndResults)
{
    EXPECT_EQ(vq::result_status_text(407), nullptr);
    EXPECT_EQ(vq::result_status_text(399), nullptr);
    EXPECT_EQ(vq::result_status_text(417), nullptr);
    EXPECT_STREQ(vq::result_status_text(416), "in_ECO_mode");
    for (int kind : {1, 3, 5, 18})
        EXPECT_EQ(vq::status_kind_text(kind), nullptr) << kind;
    EXPECT_STREQ(vq::net_error_text(-2), "unknown");
    EXPECT_STREQ(vq::net_error_text(-5), "unknown");
    EXPECT_STREQ(vq::net_error_text(-17), "unknown");
    EXPECT_STREQ(vq::net_error_text(-16), "need openssl");
}

} // namespace

// The media connection's timers (shortened) and receive loop against the simulated
// recorder: heart beats, read-idle checks, messages split and joined over reads, the
// 16 MiB limit and malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "media_conn_fixture.h"
#include "net_test_util.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_net_log.h"

namespace {

using vqnettest::LiveMedia;
using vqnettest::MediaEvent;
using vqnettest::MediaRecorderConfig;
using vqnettest::SimRec;

constexpr std::chrono::milliseconds kTick(40);

void ShortTimers(vqnet::conn_media& c)
{
    c.times.tick = kTick;
}

// A plain message written by hand: flags, reserved, ack, main, sub, size, seq; then the body.
std::string PlainHex(std::uint16_t main, std::uint16_t sub, const std::vector<std::uint8_t>& body,
                     std::uint32_t declared = 0xFFFFFFFF)
{
    std::vector<std::uint8_t> m(16 + body.size(), 0);
    vqnet::store_u16(m.data() + 4, main);
    vqnet::store_u16(m.data() + 6, sub);
    vqnet::store_u32(m.data() + 8, declared == 0xFFFFFFFF ? static_cast<std::uint32_t>(body.size()) : declared);
    std::copy(body.begin(), body.end(), m.begin() + 16);
    return vqnettest::ToHex(m);
}

// A device without SRP-6 that answers in the clear, so the connection runs in mode 0.
Json::Value PlainDevice(const std::string& address)
{
    Json::Value cfg = MediaRecorderConfig(address, 0, false);
    cfg["blank_probe_ack"] = 0;
    cfg["reply_plain"] = true;
    return cfg;
}

std::vector<MediaEvent> Alarms(LiveMedia& live)
{
    std::vector<MediaEvent> out;
    for (const MediaEvent& e : live.owner->events())
        if (e.type == MediaEvent::alarm)
            out.push_back(e);
    return out;
}

bool WaitAlarms(LiveMedia& live, std::size_t n)
{
    return live.owner->wait([n](const std::vector<MediaEvent>& ev) {
        return std::count_if(ev.begin(), ev.end(), [](const MediaEvent& e) { return e.type == MediaEvent::alarm; }) >=
               static_cast<long>(n);
    });
}

std::vector<double> HeartBeatTimes(const SimRec& rec)
{
    std::vector<double> t;
    for (const Json::Value& e : rec.WireLog())
        if (e["dir"].asString() == "in" && e["main"].asUInt() == 32)
            t.push_back(e["t"].asDouble());
    return t;
}

// A logged-in connection to a device that stops answering: heart beats every 6 ticks, a
// warning at a 16-tick check that finds 2 unanswered, "read timer time out" at one that
// finds more.
TEST(ConnMediaTimers, SilentDeviceWarnsThenFails)
{
    char dir[] = "/tmp/media_log.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log_path = std::string(dir) + "/net.log";
    ASSERT_TRUE(vqnet::log_file_open(log_path));
    gEnableLoginStatus = true;
    Json::Value cfg = MediaRecorderConfig("127.0.37.50", 4);
    cfg["faults"]["no_heartbeat"] = true;
    SimRec rec;
    ASSERT_TRUE(rec.Start(cfg));
    LiveMedia live;
    live.Start(rec, ShortTimers);
    ASSERT_TRUE(live.owner->wait_status(101));
    ASSERT_TRUE(live.owner->wait_status(3));
    // Measured between the connection's own reports: a loaded machine may wake this thread
    // late for either.
    std::chrono::steady_clock::time_point logged_in, failed;
    ASSERT_TRUE(live.owner->status_at(101, &logged_in));
    ASSERT_TRUE(live.owner->status_at(3, &failed));
    const auto failed_after = failed - logged_in;
    gEnableLoginStatus = false;
    vqnet::log_file_close();
    MediaEvent failure;
    ASSERT_TRUE(live.owner->failure(&failure));
    EXPECT_EQ(failure.text, "read timer time out");
    EXPECT_GE(failed_after, kTick * 16);
    const std::vector<double> beats = HeartBeatTimes(rec);
    ASSERT_GE(beats.size(), 3u);
    // A busy machine may hold one beat back: every gap keeps the lower bound (no beat
    // comes early), and the middle gap shows the period.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < beats.size(); ++i) {
        gaps.push_back(beats[i] - beats[i - 1]);
        EXPECT_GE(gaps.back(), 6 * 0.040 - 0.1) << i;
    }
    std::nth_element(gaps.begin(), gaps.begin() + (gaps.size() - 1) / 2, gaps.end());
    EXPECT_NEAR(gaps[(gaps.size() - 1) / 2], 6 * 0.040, 0.1);
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    // The beat ticks count from the start, while the unanswered beats and the idle checks
    // count from the device's last message, so whether the first idle check after it sees 2
    // unanswered beats (warn, fail at the next check) or already 3 (fail at once) depends on
    // when that message came (a loaded machine may bring it ticks after the login): the
    // warning must come exactly when more than 3 beats went out after the last message.
    const std::string all = text.str();
    const std::size_t last_recv = all.rfind("recv main:");
    ASSERT_NE(last_recv, std::string::npos);
    std::size_t beat_lines = 0;
    for (std::size_t at = all.find("send main:32(heatbeat)", last_recv); at != std::string::npos;
         at = all.find("send main:32(heatbeat)", at + 1))
        ++beat_lines;
    EXPECT_GE(beat_lines, 3u);
    EXPECT_EQ(all.find("warn:recv_timeout, count:2", last_recv) != std::string::npos, beat_lines > 3) << beat_lines;
    EXPECT_EQ(text.str().find(vqnettest::kMediaPassword), std::string::npos);
    std::remove(log_path.c_str());
    rmdir(dir);
}

TEST(ConnMediaTimers, AnsweredHeartBeatsKeepTheConnection)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(MediaRecorderConfig("127.0.37.51", 2)));
    LiveMedia live;
    live.Start(rec, ShortTimers);
    ASSERT_TRUE(live.owner->wait_status(101));
    std::this_thread::sleep_for(kTick * 40);
    EXPECT_FALSE(live.owner->wait_status(3, std::chrono::milliseconds(1)));
    EXPECT_GE(HeartBeatTimes(rec).size(), 4u);
}

TEST(ConnMediaTimers, NoLoginReplyFailsAt16Ticks)
{
    Json::Value cfg = MediaRecorderConfig("127.0.37.52", 4);
    cfg["faults"]["silence"] = true;
    SimRec rec;
    ASSERT_TRUE(rec.Start(cfg));
    LiveMedia live;
    const auto started = std::chrono::steady_clock::now();
    live.Start(rec, ShortTimers);
    ASSERT_TRUE(live.owner->wait_status(3));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    MediaEvent failure;
    ASSERT_TRUE(live.owner->failure(&failure));
    EXPECT_EQ(failure.text, "read timer time out");
    EXPECT_GE(elapsed, kTick * 15);
    EXPECT_LT(elapsed, kTick * 16 + std::chrono::seconds(2));
    EXPECT_TRUE(HeartBeatTimes(rec).empty());
}

// Every byte restarts the read-idle count, so a device that drips one message a byte at a
// time is ended by the message's own bound (32 ticks), not kept for as long as it drips.
TEST(ConnMediaTimers, MessageDrippedByteByByteFailsAt32Ticks)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(PlainDevice("127.0.37.54")));
    LiveMedia live;
    live.Start(rec, ShortTimers);
    ASSERT_TRUE(live.owner->wait_status(101));
    Json::Value drip;
    drip["drip"] = PlainHex(890, 1, std::vector<std::uint8_t>(4000, 7));
    drip["interval_ms"] = 10;
    ASSERT_TRUE(rec.Control(drip));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(live.owner->wait_status(3, std::chrono::seconds(8)));
    const auto elapsed = std::chrono::steady_clock::now() - began;
    MediaEvent failure;
    ASSERT_TRUE(live.owner->failure(&failure));
    EXPECT_EQ(failure.text, "message time out");
    EXPECT_GE(elapsed, kTick * 30);
    EXPECT_TRUE(Alarms(live).empty());
}

// Two messages in one write, one written a byte at a time, and one of exactly 16 MiB are
// each dispatched whole.
TEST(ConnMediaRecv, MessagesJoinedSplitAndLargest)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(PlainDevice("127.0.37.53")));
    LiveMedia live;
    live.Start(rec);
    ASSERT_TRUE(live.owner->wait_status(101));
    EXPECT_EQ(live.OnIo<int>([&] { return live.conn->mode(); }), 0);

    Json::Value two;
    two["raw"] = PlainHex(890, 1, {1, 2, 3}) + PlainHex(891, 2, {4, 5, 6, 7});
    ASSERT_TRUE(rec.Control(two));
    ASSERT_TRUE(WaitAlarms(live, 2));
    Json::Value bytewise;
    std::vector<std::uint8_t> body(37);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i * 3);
    bytewise["raw"] = PlainHex(890, 3, body);
    bytewise["chunk"] = 1;
    ASSERT_TRUE(rec.Control(bytewise));
    ASSERT_TRUE(WaitAlarms(live, 3));
    Json::Value largest;
    largest["push"]["main"] = 891;
    largest["push"]["sub"] = 4;
    largest["push"]["fill"] = 0xAB;
    largest["push"]["body_len"] = (16 << 20) - 16;
    ASSERT_TRUE(rec.Control(largest));
    ASSERT_TRUE(WaitAlarms(live, 4));

    const std::vector<MediaEvent> alarms = Alarms(live);
    ASSERT_EQ(alarms.size(), 4u);
    EXPECT_EQ(alarms[0].head.main, 890);
    EXPECT_EQ(alarms[0].body, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(alarms[1].head.main, 891);
    EXPECT_EQ(alarms[1].body, (std::vector<std::uint8_t>{4, 5, 6, 7}));
    EXPECT_EQ(alarms[2].body, body);
    EXPECT_EQ(alarms[3].head.sub, 4);
    ASSERT_EQ(alarms[3].body.size(), static_cast<std::size_t>((16 << 20) - 16));
    EXPECT_EQ(std::count(alarms[3].body.begin(), alarms[3].body.end(), 0xAB),
              static_cast<long>(alarms[3].body.size()));
    EXPECT_FALSE(live.owner->wait_status(3, std::chrono::milliseconds(1)));
}

// Input the connection refuses: it fails with "unpacker error" and the receive error.
TEST(ConnMediaRecv, BadInputFailsTheConnection)
{
    struct Case {
        const char* name;
        int announced; // -1: plain device
        std::string raw;
        const char* fault;
        int error;
    };
    const Case cases[] = {
        {"total of 16 MiB + 1", -1, PlainHex(890, 0, {}, (16u << 20) - 15), nullptr, -11},
        {"envelope in mode 0", -1, PlainHex(10003, 0, std::vector<std::uint8_t>(300, 0)), nullptr, -4},
        {"tampered envelope", 4, "", "tamper_envelope", -18},
        {"short envelope", 4, PlainHex(10003, 0, std::vector<std::uint8_t>(100, 0)), nullptr, -18},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimRec rec;
        const std::string address = "127.0.37." + std::to_string(60 + n++);
        ASSERT_TRUE(rec.Start(c.announced < 0 ? PlainDevice(address) : MediaRecorderConfig(address, c.announced)));
        LiveMedia live;
        live.Start(rec);
        ASSERT_TRUE(live.owner->wait_status(101));
        if (c.fault) {
            Json::Value f;
            f["fault"] = c.fault;
            ASSERT_TRUE(rec.Control(f));
            Json::Value push;
            push["push"]["main"] = 890;
            push["push"]["body_len"] = 12;
            ASSERT_TRUE(rec.Control(push));
        } else {
            Json::Value raw;
            raw["raw"] = c.raw;
            ASSERT_TRUE(rec.Control(raw));
        }
        ASSERT_TRUE(live.owner->wait_status(3));
        MediaEvent failure;
        ASSERT_TRUE(live.owner->failure(&failure));
        EXPECT_EQ(failure.text, "unpacker error");
        EXPECT_EQ(failure.error_value, c.error);
        EXPECT_TRUE(Alarms(live).empty());
    }
}

} // namespace

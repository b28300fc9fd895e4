// The media connection against the simulated recorder: the login in every protection and
// login mode, the failure mapping, the downgrade guard, timers, the receive loop and stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "media_conn_fixture.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "vq_common/cert_pins.h"
#include "vq_common/tls_trust.h"
#include "vq_common/vq_net_ini.h"
#include "vq_common/vq_bytes.h"

namespace {

using vqnettest::LiveMedia;
using vqnettest::MediaEvent;
using vqnettest::MediaRecorderConfig;
using vqnettest::SimRec;

// Picks the login requests the recorder received, main 617 or 31, in the order they arrived. Tests
// rely on that order: where there are two, entry 0 is the blank probe and entry 1 the login with
// credentials.
std::vector<Json::Value> LoginRequests(const SimRec& rec)
{
    std::vector<Json::Value> out;
    for (const Json::Value& e : rec.WireLog())
        if (e["dir"].asString() == "in" && (e["main"].asUInt() == 617 || e["main"].asUInt() == 31))
            out.push_back(e);
    return out;
}

// A record marked as CGI-capable is turned down before anything is sent: the recorder's log stays
// empty and 160 is the single status told.
TEST(ConnMedia, RefusedMediaLoginReportsOnly160)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(MediaRecorderConfig("127.0.37.1", 4)));
    LiveMedia live;
    vqnet::dev_login_info r = live.Record(rec);
    r.cgi_supported = true;
    live.Start(r);
    ASSERT_TRUE(live.owner->wait_status(160));
    // Leaves time for a wrong second status or a late connection to show up before the exact
    // comparisons below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(live.owner->codes(), std::vector<int>{160});
    EXPECT_TRUE(rec.WireLog().empty());
    // After the refusal there is no login, so a request is answered with 0, as before a login or
    // after Stop().
    EXPECT_EQ(live.Query(nullptr, 101, 1, 0), 0u);
}

// SRP-6 devices in modes 4 and 2: connect, credentials, logged in with the reply body and
// the announced mode in force; the device recorded for the downgrade guard.
TEST(ConnMedia, SrpLoginInModes4And2)
{
    for (int mode : {4, 2}) {
        SCOPED_TRACE(mode);
        SimRec rec;
        ASSERT_TRUE(rec.Start(MediaRecorderConfig(mode == 4 ? "127.0.37.2" : "127.0.37.3", mode)));
        LiveMedia live;
        live.Start(rec);
        ASSERT_TRUE(live.owner->wait_status(101));
        // 0 and 1 belong to the connection, 100 is told when credentials are sent and 101 when the
        // login is complete. Comparing the whole list also catches repeated or misplaced statuses.
        EXPECT_EQ(live.owner->codes(), (std::vector<int>{0, 1, 100, 101}));
        for (const MediaEvent& e : live.owner->events()) {
            if (e.type == MediaEvent::logged_in) {
                EXPECT_EQ(e.mode, mode);
                // The reply body must reach the owner complete and at its original offsets, so its
                // size, the first tag byte at offset 6 and a field further in at 160 are checked.
                ASSERT_EQ(e.body.size(), 1232u);
                EXPECT_EQ(e.body[6], 0x4B);
                EXPECT_EQ(vqnet::load_u32(e.body.data() + 160), 0x37373737u);
            }
            if (e.type == MediaEvent::listen) {
                EXPECT_NE(e.port, 0);
            }
        }
        const auto logins = LoginRequests(rec);
        // The login takes two requests. The probe carries no credentials and is 352 bytes with its
        // trailer; the real login is 80 bytes and already travels in the announced mode.
        ASSERT_EQ(logins.size(), 2u);
        EXPECT_EQ(logins[0]["note"].asString(), "credentials blank");
        EXPECT_EQ(logins[0]["size"].asUInt(), 352u); // blank probe with the trailer
        EXPECT_EQ(logins[1]["note"].asString(), "credentials present");
        EXPECT_EQ(logins[1]["size"].asUInt(), 80u);
        EXPECT_EQ(logins[1]["mode"].asInt(), mode);
        EXPECT_EQ(live.memory.devices.size(), 1u);
        // The state belongs to the I/O loop, so it is read there through OnIo. 1 means logged in;
        // a failed login leaves 2, as LoginFailureMapping checks.
        EXPECT_EQ(live.OnIo<int>([&] { return live.conn->login_state(); }), 1);
    }
}

// A device that accepts the blank probe is logged in at once. No second request follows, so
// credentials never leave the client and status 100 is missing from the list.
TEST(ConnMedia, BlankProbeAnsweredWithAck0LogsInWithoutCredentials)
{
    Json::Value cfg = MediaRecorderConfig("127.0.37.4", 0, false);
    cfg["blank_probe_ack"] = 0;
    SimRec rec;
    ASSERT_TRUE(rec.Start(cfg));
    LiveMedia live;
    live.Start(rec);
    ASSERT_TRUE(live.owner->wait_status(101));
    EXPECT_EQ(live.owner->codes(), (std::vector<int>{0, 1, 101}));
    const auto logins = LoginRequests(rec);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["note"].asString(), "credentials blank");
    EXPECT_EQ(live.OnIo<int>([&] { return live.conn->current_login_mode(); }), 2);
}

TEST(ConnMedia, RequestsBeforeLoginOrAfterStopAnswer0)
{
    Json::Value cfg = MediaRecorderConfig("127.0.37.5", 4);
    cfg["handlers"]["500"]["silent"] = true;
    SimRec rec;
    ASSERT_TRUE(rec.Start(cfg));
    LiveMedia live;
    live.Start(rec);
    std::uint8_t record[64] = {};
    EXPECT_EQ(live.Query(record, 500, 3, 0), 0u); // not logged in yet
    ASSERT_TRUE(live.owner->wait_status(101));
    // Kinds 0 and 24 lie just outside the valid range. They are tried after the login, so the kind
    // alone explains the 0.
    EXPECT_EQ(live.Query(record, 500, 0, 0), 0u);  // kind outside 1-23
    EXPECT_EQ(live.Query(record, 500, 24, 0), 0u);
    // Kind 3 is valid, so the 0 that follows can only come from the stopped connection.
    live.Stop();
    EXPECT_EQ(live.Query(record, 500, 3, 0), 0u);
}

} // namespace

namespace {

using vqnettest::NetIo;

// codes holds only what differs between rows, and the test puts the shared 0, 1, 100 in front.
// alarm says whether the ack must also reach the owner as an alarm.
struct MappingCase {
    int ack;
    std::vector<int> codes; // after 0, 1, 100
    bool alarm;
};

// The final login's ack (after a verified SRP-6 exchange, login mode 1) to the status told,
// followed by the failure with "unpacker error"; 18 is an alarm report with sub 113.
TEST(ConnMedia, LoginFailureMapping)
{
    // Ack 3 must give 0, 1, 100, 150, 3 in full. Ack 18 has no status of its own, so only 3
    // follows and the alarm carries the reason. The high acks are not one block: 10001, 10002,
    // 10004 and 10005 share 104 with ack 12, while 10003 gives 105 like ack 7.
    const MappingCase cases[] = {
        {3, {150, 3}, false},    {10, {102, 3}, false},   {11, {103, 3}, false},  {12, {104, 3}, false},
        {13, {107, 3}, false},   {14, {110, 3}, false},   {15, {111, 3}, false},  {16, {112, 3}, false},
        {18, {3}, true},         {50, {106, 3}, false},   {66, {108, 3}, false},  {10001, {104, 3}, false},
        {10002, {104, 3}, false}, {10004, {104, 3}, false}, {10005, {104, 3}, false}, {7, {105, 3}, false},
        {10003, {105, 3}, false},
    };
    // One recorder serves all rows. Each row replaces its ack list before a new client connects,
    // so the ack is in place when the login arrives.
    SimRec rec;
    ASSERT_TRUE(rec.Start(MediaRecorderConfig("127.0.37.6", 4)));
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.ack);
        Json::Value set;
        set["set"]["login_acks"].append(c.ack);
        ASSERT_TRUE(rec.Control(set));
        LiveMedia live;
        live.Start(rec);
        ASSERT_TRUE(live.owner->wait_status(3));
        std::vector<int> want = {0, 1, 100};
        want.insert(want.end(), c.codes.begin(), c.codes.end());
        EXPECT_EQ(live.owner->codes(), want);
        MediaEvent failure;
        ASSERT_TRUE(live.owner->failure(&failure));
        EXPECT_EQ(failure.text, "unpacker error");
        bool alarm = false;
        for (const MediaEvent& e : live.owner->events())
            if (e.type == MediaEvent::alarm) {
                alarm = true;
                EXPECT_EQ(e.head.sub, 113);
                EXPECT_EQ(e.head.ack, 18);
            }
        // Compared in both directions: the row for ack 18 needs the alarm, and an alarm in another
        // row is an error.
        EXPECT_EQ(alarm, c.alarm);
        EXPECT_EQ(live.OnIo<int>([&] { return live.conn->login_state(); }), 2);
    }
}

// Ack 11 or 12 to the blank probe: a new TCP connection with a plain credential login and
// no trailer; a further 11 is refused with 103; 10000 outside the probe gives 104.
TEST(ConnMedia, PlainLoginFallbackReconnects)
{
    // acks are the recorder's answers in the order of the login requests, across both connections.
    // codes is the complete status list, including the second 0, 1 of the reconnect.
    struct Case {
        std::vector<int> acks;
        std::vector<int> codes;
    };
    // With acks 11 and 0 the probe is refused after 0, 1. The new connection tells 0, 1 again,
    // then 100 for the credentials and 101 for the accepted login. A second 11 ends in 103 and 3
    // with no third attempt.
    const Case cases[] = {
        {{11, 0}, {0, 1, 0, 1, 100, 101}},
        {{12, 0}, {0, 1, 0, 1, 100, 101}},
        {{11, 11}, {0, 1, 0, 1, 100, 103, 3}},
        {{11, 10000}, {0, 1, 0, 1, 100, 104, 3}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        Json::Value cfg = MediaRecorderConfig("127.0.37." + std::to_string(10 + n++), 0, false);
        for (int a : c.acks)
            cfg["login_acks"].append(a);
        // The ack list must continue over the reconnect. If it began again, the second connection
        // would get the 11 once more instead of the row's second ack.
        cfg["acks_across_connections"] = true;
        SimRec rec;
        ASSERT_TRUE(rec.Start(cfg));
        LiveMedia live;
        live.Start(rec);
        // Rows end in 101 or in 3, so the wait looks for the row's own last code, which may arrive
        // as a status or as a logged-in event. Waiting for the last one makes the full comparison
        // below stable.
        ASSERT_TRUE(live.owner->wait([&](const std::vector<MediaEvent>& ev) {
            for (const auto& e : ev)
                if (e.code == c.codes.back() && (e.type == MediaEvent::status || e.type == MediaEvent::logged_in))
                    return true;
            return false;
        }));
        EXPECT_EQ(live.owner->codes(), c.codes);
        const auto logins = LoginRequests(rec);
        ASSERT_EQ(logins.size(), 2u);
        EXPECT_EQ(logins[0]["note"].asString(), "credentials blank");
        EXPECT_EQ(logins[0]["size"].asUInt(), 352u);
        EXPECT_EQ(logins[1]["note"].asString(), "credentials present");
        EXPECT_EQ(logins[1]["size"].asUInt(), 80u); // no trailer
        EXPECT_NE(logins[0]["conn"].asInt(), logins[1]["conn"].asInt());
        // A plain login must leave no record. If it did, the guard would refuse this device's next
        // plain login.
        EXPECT_TRUE(live.memory.devices.empty());
    }
}

// A device that once completed an SRP-6 login and later asks for the plain fallback or
// announces an unprotected mode is refused like a wrong proof; no credential is sent.
TEST(ConnMedia, DowngradeOfAnSrpDeviceIsRefused)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(MediaRecorderConfig("127.0.37.20", 4)));
    // Declared outside the blocks so that it outlives the connections that point to it and carries
    // the first login's record into the next two.
    vqnettest::SrpMemoryFake memory;
    {
        LiveMedia first;
        first.Start(rec, [&](vqnet::conn_media& c) { c.srp_memory = &memory; });
        ASSERT_TRUE(first.owner->wait_status(101));
    }
    ASSERT_EQ(memory.devices.size(), 1u);
    // The recorder's log keeps growing over the logins, so these counts mark where the first,
    // legitimate one ends. The checks further down look only at what came later.
    const std::size_t before = LoginRequests(rec).size();
    const std::size_t log_before = rec.WireLog().size();

    Json::Value plain;
    plain["fault"] = "plain_only";
    ASSERT_TRUE(rec.Control(plain));
    {
        LiveMedia second;
        second.Start(rec, [&](vqnet::conn_media& c) { c.srp_memory = &memory; });
        ASSERT_TRUE(second.owner->wait_status(3));
        // There is no 100 between 1 and 104: the login is refused before credentials are sent,
        // unlike a wrong proof found in the final login.
        EXPECT_EQ(second.owner->codes(), (std::vector<int>{0, 1, 104, 3}));
    }
    // The fault is withdrawn first, so that the third login is refused for the announced mode 0
    // alone.
    Json::Value clear;
    clear["clear"] = true;
    ASSERT_TRUE(rec.Control(clear));
    Json::Value announce0;
    announce0["set"]["announced_mode"] = 0;
    ASSERT_TRUE(rec.Control(announce0));
    {
        LiveMedia third;
        third.Start(rec, [&](vqnet::conn_media& c) { c.srp_memory = &memory; });
        ASSERT_TRUE(third.owner->wait_status(3));
        EXPECT_EQ(third.owner->codes(), (std::vector<int>{0, 1, 104, 3}));
    }
    const auto logins = LoginRequests(rec);
    // Exactly one request for each refused login, both blank: neither went on to a credential
    // login or a reconnect.
    ASSERT_EQ(logins.size(), before + 2);
    for (std::size_t i = before; i < logins.size(); ++i)
        EXPECT_EQ(logins[i]["note"].asString(), "credentials blank");
    // The whole log is searched because LoginRequests() keeps only mains 617 and 31 and would hide
    // an SRP exchange.
    const std::vector<Json::Value> log = rec.WireLog();
    for (std::size_t i = log_before; i < log.size(); ++i) {
        if (log[i]["dir"].asString() == "in") {
            EXPECT_NE(log[i]["main"].asUInt(), 10000u) << "no SRP exchange after a refused downgrade";
        }
    }

    // A device never seen with SRP-6 keeps both older forms.
    vqnettest::SrpMemoryFake fresh;
    LiveMedia other;
    // The recorder still announces mode 0 and only the memory is new, so the success here shows
    // that the refusals came from the remembered login.
    other.Start(rec, [&](vqnet::conn_media& c) { c.srp_memory = &fresh; });
    ASSERT_TRUE(other.owner->wait_status(101));
    EXPECT_TRUE(fresh.devices.empty()); // mode 0 gives no protection to remember
}

// Mode 2 stays for a login that chose the binary protocol: a device recorded by its first
// SRP-6 login in mode 2 logs in again in mode 2, and mode 2 is refused only to a login that
// may run over TLS only.
TEST(ConnMedia, ModeTwoIsKeptForTheBinaryProtocolAlone)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(MediaRecorderConfig("127.0.37.22", 2)));
    vqnettest::SrpMemoryFake memory;
    // The first pass records the device and the second finds it recorded. Mode 2 must pass both
    // times, and the second login must not add another entry.
    for (int login = 0; login < 2; ++login) {
        SCOPED_TRACE(login);
        LiveMedia live;
        live.Start(rec, [&](vqnet::conn_media& c) { c.srp_memory = &memory; });
        ASSERT_TRUE(live.owner->wait_status(101));
        EXPECT_EQ(live.owner->codes(), (std::vector<int>{0, 1, 100, 101}));
        EXPECT_EQ(memory.devices.size(), 1u);
    }
    LiveMedia tls_only;
    vqnet::dev_login_info record = tls_only.Record(rec);
    // This connection uses the fixture's own empty memory, so the 104 comes from srp_only and not
    // from the device recorded above.
    record.srp_only = true;
    tls_only.Start(record);
    ASSERT_TRUE(tls_only.owner->wait_status(3));
    EXPECT_EQ(tls_only.owner->codes(), (std::vector<int>{0, 1, 104, 3}));
}

// The default memory is the pin file of the TLS first-contact trust.
TEST(ConnMedia, SrpLoginIsRecordedInThePinFile)
{
    char dir[] = "/tmp/media_pins.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pins = std::string(dir) + "/VQNet.pins";
    // The pin path is shared by the whole process, so the old one is kept and put back at the end.
    const std::string saved = vqnet::cert_pins::instance().path();
    vqnet::cert_pins::instance().set_path(pins);
    SimRec rec;
    ASSERT_TRUE(rec.Start(MediaRecorderConfig("127.0.37.21", 2)));
    {
        LiveMedia live;
        // A null memory makes the connection use the default one. Without this the fixture's
        // in-memory fake would take the record and the pin file would stay untouched.
        live.Start(rec, [](vqnet::conn_media& c) { c.srp_memory = nullptr; });
        ASSERT_TRUE(live.owner->wait_status(101));
    }
    // Devices are keyed by address and port. The entry's name has "srp6 " in front of that key,
    // which sets it apart from certificate pins in the same file.
    const std::string device = "127.0.37.21:" + std::to_string(rec.port());
    EXPECT_EQ(vqnettest::PinFound("srp6 " + device), std::optional<std::string>("srp6"));
    EXPECT_TRUE(vqnet::default_srp_login_memory().did_srp_login(device));
    // VQNet.ini can clear the guard.
    const vqnet::tls_trust_settings trust = vqnet::get_tls_trust_settings();
    // Only a copy is changed, and the original settings are set again afterwards because they too
    // hold for the whole process. With the guard off the lookup answers false although the entry
    // is still in the file.
    vqnet::tls_trust_settings off = trust;
    off.srp_downgrade_guard = false;
    vqnet::set_tls_trust_settings(off);
    EXPECT_FALSE(vqnet::default_srp_login_memory().did_srp_login(device));
    vqnet::set_tls_trust_settings(trust);
    // A pin file that cannot be read (here a folder) keeps the guard on, for a device never
    // seen too: the plain login is refused.
    vqnet::cert_pins::instance().set_path(dir);
    EXPECT_TRUE(vqnet::default_srp_login_memory().did_srp_login("127.0.37.99:1"));
    Json::Value plain;
    plain["fault"] = "plain_only";
    ASSERT_TRUE(rec.Control(plain));
    {
        LiveMedia downgrade;
        downgrade.Start(rec, [](vqnet::conn_media& c) { c.srp_memory = nullptr; });
        ASSERT_TRUE(downgrade.owner->wait_status(3));
        EXPECT_EQ(downgrade.owner->codes(), (std::vector<int>{0, 1, 104, 3}));
    }
    vqnet::cert_pins::instance().set_path(saved);
    std::remove(pins.c_str());
    rmdir(dir);
}

// A login reply over 2048 bytes or without the 4B 5A tag at offset 6 fails the connection.
TEST(ConnMedia, MalformedLoginReplyFails)
{
    struct Case {
        const char* key;
        Json::Value value;
    };
    // 2049 is one byte over the limit. The first two rows spoil the reply that completes a login,
    // the third the reply to the blank probe, which gets a 7-byte body.
    const Case cases[] = {{"login_reply_size", 2049}, {"login_reply_untagged", true}, {"probe_body_len", 7}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const bool probe = std::string(c.key) == "probe_body_len";
        Json::Value cfg = MediaRecorderConfig("127.0.37." + std::to_string(30 + n++), 4, probe);
        // Without SRP-6 and with ack 0 the very first request is answered by the login reply, so
        // the malformed body is reached without a credential exchange.
        if (!probe)
            cfg["blank_probe_ack"] = 0;
        cfg[c.key] = c.value;
        SimRec rec;
        ASSERT_TRUE(rec.Start(cfg));
        LiveMedia live;
        live.Start(rec);
        ASSERT_TRUE(live.owner->wait_status(3));
        MediaEvent failure;
        ASSERT_TRUE(live.owner->failure(&failure));
        EXPECT_EQ(failure.text, "unpacker error");
        const std::vector<int> codes = live.owner->codes();
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 101), 0);
    }
}

// With remote terminal information one 439 message follows the login; through the agent
// the control message is the first thing written.
TEST(ConnMedia, TerminalInfoAndControlMessage)
{
    Json::Value cfg = MediaRecorderConfig("127.0.37.40", 4);
    SimRec rec;
    ASSERT_TRUE(rec.Start(cfg));
    LiveMedia live;
    vqnet::dev_login_info r = live.Record(rec);
    // The text is 7 + 80 = 87 characters long. 63 are kept, that is "desk-7 " and 56 x, and a zero
    // byte fills the 64-byte field.
    r.remote_terminal_info = std::string("desk-7 ") + std::string(80, 'x'); // cut at 63
    r.own_p2p = true;
    live.Start(r);
    ASSERT_TRUE(live.owner->wait_status(101));
    std::vector<Json::Value> info;
    // The message follows the login and may reach the log after 101 is told here, so the log is
    // polled for up to 50 times 20 ms, about a second.
    for (int i = 0; i < 50 && info.empty(); ++i) {
        for (const Json::Value& e : rec.WireLog())
            if (e["dir"].asString() == "in" && e["main"].asUInt() == 439)
                info.push_back(e);
        if (info.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["size"].asUInt(), 324u);
    const std::vector<std::uint8_t> opened = vqnettest::FromHex(info[0]["opened"].asString());
    // The opened message is a 16-byte header and the 324-byte body. The body starts with its own
    // size at offset 16, and the text field follows at 20.
    ASSERT_EQ(opened.size(), 16u + 324u);
    EXPECT_EQ(vqnet::load_u32(opened.data() + 16), 324u);
    // Built with an explicit length of 64, so the closing zero byte takes part in the comparison.
    const std::string text(reinterpret_cast<const char*>(opened.data() + 20), 64);
    EXPECT_EQ(text, std::string("desk-7 ") + std::string(56, 'x') + std::string(1, '\0'));
    const std::vector<Json::Value> log = rec.WireLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["note"].asString(), "control");
    EXPECT_EQ(log[0]["text"].asString(), "[conn] 9000 login");
}

} // namespace

namespace {

TEST(ConnMedia, IniClearsTheDowngradeGuard)
{
    char dir[] = "/tmp/media_ini.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/VQNet.ini";
    // The second text has the section but not the key, so it checks that the guard is on by
    // default and must be switched off explicitly.
    for (const auto& [text, want] : {std::pair<const char*, bool>{"[VQNetCert]\nsrp_downgrade_guard=false\n", false},
                                     {"[VQNetCert]\nverify_peer=true\n", true}}) {
        // Opening with "w" empties the file, so the second pass does not see the first pass's
        // line.
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
        const auto settings = vqnet::read_net_ini(path);
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(settings->tls.srp_downgrade_guard, want);
    }
    // The file goes first, because rmdir removes only an empty folder.
    std::remove(path.c_str());
    rmdir(dir);
}

} // namespace

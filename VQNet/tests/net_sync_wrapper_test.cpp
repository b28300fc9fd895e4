// The blocking message socket against the simulated recorder: the mode its first message
// fixes, the blank probe and the SRP-6 exchange in each protection mode, the exchange
// before a plain request of a protected device, a wrong proof, chunked sends and the
// control-message prefix (counted through the send seam), and refused login bodies.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <string>
#include <vector>

#include <json/json.h>

#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_login_msg.h"
#include "vq_job/VQSyncSocketWrapper.h"

using vqnettest::FromHex;
using vqnettest::SimRec;
using vqnettest::ToHex;

namespace {

const char kUser[] = "operator";
const char kPassword[] = "Blocking-Pass-31";

// Settings for a recorder with one account and the SRP exchange switched on. The announced mode is
// the part the tests vary; login_value comes back in the login reply, where the mode test reads
// it.
Json::Value Config(const char* address, int announced)
{
    Json::Value c;
    c["address"] = address;
    Json::Value acct;
    acct["user"] = kUser;
    acct["password"] = kPassword;
    acct["salt"] = "0BADF00D77";
    c["accounts"].append(acct);
    c["srp"] = true;
    c["announced_mode"] = announced;
    c["login_value"] = 0x0ABC1234;
    return c;
}

// A wrapper whose stream sends are counted.
class CountingWrapper : public VQSyncSocketWrapper {
public:
    using VQSyncSocketWrapper::VQSyncSocketWrapper;
    // One entry for each SendOnce call, in order, so the vector shows both how many sends a
    // message took and how it was cut.
    std::vector<std::size_t> sends;

protected:
    // The length is recorded before the base class sends, so an entry tells what was asked for,
    // whatever the base call returns.
    long SendOnce(const void* data, std::size_t length) override
    {
        sends.push_back(length);
        return VQSyncSocketWrapper::SendOnce(data, length);
    }
};

// Creates the socket, limits receives to 5 seconds and connects. The limit needs an existing
// socket, so it goes after Socket. Calling this again on the same wrapper is how a test
// reconnects.
bool Connect(SyncSocket& s, const SimRec& rec)
{
    if (!s.Socket(rec.address().c_str(), rec.port(), "[simrec]", true))
        return false;
    timeval tv{5, 0};
    setsockopt(s.sock(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s.ConnectTimeout(3000);
}

// Stores the credentials both in the connection and in its login info. The recorded mode stands
// for what is already known about the device; tests that start without such knowledge leave it at
// 0.
void FillConnection(vqnet::DevConnection& conn, int recorded_mode = 0)
{
    conn.user = kUser;
    conn.password = kPassword;
    conn.login_info.user = kUser;
    conn.login_info.password = kPassword;
    conn.login_info.crypto_mode = recorded_mode;
}

// The login request (credentials in the body) with the given head flags.
std::vector<std::uint8_t> LoginRequest(vqnet::MsgHeadWrap& head, std::uint8_t flags)
{
    // The complete message is built first and then split, because SendAndRecvMsg takes head and
    // body separately: the head is read from the first 16 bytes and the rest is returned as the
    // body. Flags and sequence number are overwritten after the read, or it would replace them.
    std::vector<std::uint8_t> msg(vqnet::kLoginMsgSize);
    vqnet::build_login_msg(msg.data(), msg.size(), 0, 0, 0, kUser, std::strlen(kUser), kPassword,
                           std::strlen(kPassword), false);
    head = vqnet::MsgHeadWrap::read(msg.data());
    head.flags = flags;
    head.seq = 77;
    return std::vector<std::uint8_t>(msg.begin() + 16, msg.end());
}

std::vector<std::uint8_t> Pattern(std::size_t n)
{
    // Values are taken modulo 256: index 19 gives 252, index 20 gives 265 and is stored as 9. The
    // step of 13 is odd, so the sequence repeats only every 256 bytes and misplaced chunks show up
    // in a comparison.
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return v;
}

// The parameter is the protection mode the recorder announces.
class NetSyncWrapperModes : public ::testing::TestWithParam<int> {};

TEST_P(NetSyncWrapperModes, ProbeExchangeAndProtectedRequest)
{
    const int mode = GetParam();
    const std::string address = "127.0.0." + std::to_string(60 + mode);
    SimRec rec;
    ASSERT_TRUE(rec.Start(Config(address.c_str(), mode)));
    vqnet::DevConnection conn;
    FillConnection(conn);
    VQSyncSocketWrapper s(&conn, "capture");
    ASSERT_TRUE(Connect(s, rec));

    vqnet::MsgHeadWrap head;
    // The request starts out scrambled in all four runs, so the mode checked after the login comes
    // from the recorder's announcement and not from these flags.
    const std::vector<std::uint8_t> body = LoginRequest(head, vqnet::kFlagsScrambled);
    MsgBuf reply;
    ASSERT_TRUE(s.SendAndRecvMsg(head, body.data(), reply, true, false, nullptr, nullptr))
        << reply.head.ack << " " << reply.head.main << " " << rec.WireLog().size() << " "
        << (rec.WireLog().empty() ? std::string() : rec.WireLog().back()["note"].asString());
    EXPECT_EQ(reply.head.ack, 0);
    EXPECT_EQ(reply.head.main, 31);
    // The size is asserted before the body is read at offset 160, where the configured login value
    // is expected.
    ASSERT_EQ(reply.head.size, 1232u);
    EXPECT_EQ(vqnet::load_u32(reply.body() + 160), 0x0ABC1234u);
    EXPECT_EQ(s.mode(), mode);

    // A later request travels under the announced mode and comes back echoed.
    vqnet::MsgHeadWrap req;
    // Sent on the same connection after the login; its sequence number 91 differs from the login's
    // 77, so a late login reply could not pass for the echo.
    req.main = 700;
    req.sub = 3;
    req.seq = 91;
    const std::vector<std::uint8_t> payload = Pattern(3000);
    req.size = static_cast<std::uint32_t>(payload.size());
    MsgBuf echo;
    ASSERT_TRUE(s.SendAndRecvMsg(req, payload.data(), echo, false, false, nullptr, nullptr));
    EXPECT_EQ(echo.head.main, 700);
    EXPECT_EQ(echo.head.seq, 91u);
    ASSERT_EQ(echo.head.size, payload.size());
    EXPECT_EQ(std::memcmp(echo.body(), payload.data(), payload.size()), 0);

    // The probe carried no credential byte; the password crossed in the clear only in mode 0.
    const std::vector<Json::Value> log = rec.WireLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["note"].asString(), "credentials blank");
    // The opened form is the message after unscrambling, which makes its bytes readable whatever
    // flags the probe carried. Bytes 16 to 87 are the first 72 of the body, and the size check
    // keeps the loop inside the vector.
    const std::vector<std::uint8_t> opened = FromHex(log[0]["opened"].asString());
    ASSERT_GE(opened.size(), 16u + 72u);
    for (std::size_t i = 16; i < 16 + 72; ++i)
        ASSERT_EQ(opened[i], 0) << i;
    const std::string password_hex = ToHex(reinterpret_cast<const std::uint8_t*>(kPassword), std::strlen(kPassword));
    // Guards the loop below: without a logged login that carries credentials, its check would not
    // run at all and the test would pass without proving anything.
    bool real_login = false;
    for (const Json::Value& e : log) {
        if (e["dir"].asString() != "in" || e["note"].asString() != "credentials present")
            continue;
        real_login = true;
        // Both directions are tested at once: in mode 0 the password must be found in the raw
        // bytes, in the other modes it must not.
        EXPECT_EQ(e["raw"].asString().find(password_hex) != std::string::npos, mode == 0);
    }
    EXPECT_TRUE(real_login);
}

INSTANTIATE_TEST_SUITE_P(Modes, NetSyncWrapperModes, ::testing::Values(0, 1, 2, 4));

TEST(NetSyncWrapper, FirstMessageFixesTheModeAndAReconnectChoosesAnew)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(Config("127.0.0.70", 4)));
    VQSyncSocketWrapper s(nullptr, nullptr);
    // Before anything is sent the wrapper reports mode 1. The unflagged request below moves it to
    // 0, although the recorder is set to announce 4: with no login exchange, the first message's
    // flags decide.
    EXPECT_EQ(s.mode(), 1);
    ASSERT_TRUE(Connect(s, rec));
    vqnet::MsgHeadWrap req;
    req.main = 700;
    const std::uint8_t body[4] = {1, 2, 3, 4};
    req.size = 4;
    MsgBuf reply;
    ASSERT_TRUE(s.SendAndRecvMsg(req, body, reply, false, false, nullptr, nullptr));
    EXPECT_EQ(s.mode(), 0);
    EXPECT_EQ(std::memcmp(reply.body(), body, 4), 0);

    // Connecting again with the same object makes the next send count as a first message, so the
    // scrambled flags can now select mode 1 where the earlier connection had settled on 0.
    ASSERT_TRUE(Connect(s, rec));
    EXPECT_TRUE(s.first_send_pending());
    req.flags = vqnet::kFlagsScrambled;
    ASSERT_TRUE(s.SendAndRecvMsg(req, body, reply, false, false, nullptr, nullptr));
    EXPECT_EQ(s.mode(), 1);
    EXPECT_EQ(std::memcmp(reply.body(), body, 4), 0);
    // The scrambled request went out with flags bits 0-1 set.
    const std::vector<Json::Value> log = rec.WireLog();
    // The recorder logs each message as received and as opened. The two differ only if the message
    // was transformed on the wire, so one differing incoming entry is enough.
    bool scrambled_seen = false;
    for (const Json::Value& e : log)
        if (e["dir"].asString() == "in" && e["raw"].asString() != e["opened"].asString())
            scrambled_seen = true;
    EXPECT_TRUE(scrambled_seen);
}

TEST(NetSyncWrapper, ProtectedDeviceGetsTheExchangeBeforeAPlainRequest)
{
    // The recorded mode and the announced one are the same in each round, and each round has its
    // own recorder and address.
    for (int recorded : {2, 4}) {
        SimRec rec;
        ASSERT_TRUE(rec.Start(Config(recorded == 2 ? "127.0.0.71" : "127.0.0.72", recorded)));
        vqnet::DevConnection conn;
        FillConnection(conn, recorded);
        VQSyncSocketWrapper s(&conn, "log");
        ASSERT_TRUE(Connect(s, rec));
        vqnet::MsgHeadWrap req;
        req.main = 701;
        const std::vector<std::uint8_t> payload = Pattern(500);
        req.size = 500;
        MsgBuf reply;
        ASSERT_TRUE(s.SendAndRecvMsg(req, payload.data(), reply, true, false, nullptr, nullptr)) << recorded;
        // The caller sent no login of its own, so having the recorded mode in force here shows
        // that the exchange was run on its behalf, while the reply still belongs to request 701.
        EXPECT_EQ(s.mode(), recorded);
        EXPECT_EQ(reply.head.main, 701);
        ASSERT_EQ(reply.head.size, 500u);
        EXPECT_EQ(std::memcmp(reply.body(), payload.data(), 500), 0);
        // The request's body never crossed in the clear.
        const std::string body_hex = ToHex(payload.data(), 64);
        // Searching for the first 64 payload bytes, 128 hex digits, is enough to find the body at
        // any position in a message, and long enough to rule out a chance match.
        for (const Json::Value& e : rec.WireLog())
            if (e["dir"].asString() == "in")
                EXPECT_EQ(e["raw"].asString().find(body_hex), std::string::npos);
    }
}

// How the exchange's failures reach the caller: a wrong proof or a mode the library does
// not know fails the call with ack 10002; the device's final acks 11 and 12 come back as
// an answered call carrying 10004 and 10005.
TEST(NetSyncWrapper, LoginExchangeOutcomesAreMapped)
{
    struct Case {
        const char* name;
        const char* address;
        int mode;
        bool wrong_proof;
        int final_ack; // 0: none added
        // What SendAndRecvMsg is expected to return, kept apart from the ack because a call can
        // succeed and still carry an error code.
        bool answered;
        int ack;
    };
    const Case cases[] = {
        {"wrong proof", "127.0.0.73", 4, true, 0, false, 10002},
        {"unknown announced mode", "127.0.0.74", 3, false, 0, false, 10002},
        {"final ack 11", "127.0.0.75", 4, false, 11, true, 10004},
        {"final ack 12", "127.0.0.76", 4, false, 12, true, 10005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimRec rec;
        Json::Value cfg = Config(c.address, c.mode);
        // The key is left out for 0, so those cases run with the recorder's own behaviour and not
        // with an explicit ack of 0.
        if (c.final_ack)
            cfg["login_acks"].append(c.final_ack);
        ASSERT_TRUE(rec.Start(cfg));
        // The fault can be set only once the recorder runs. It needs no clearing, since the
        // recorder is a local of this iteration.
        if (c.wrong_proof) {
            Json::Value fault;
            fault["fault"] = "wrong_m2";
            fault["on"] = true;
            ASSERT_TRUE(rec.Control(fault));
        }
        vqnet::DevConnection conn;
        FillConnection(conn);
        VQSyncSocketWrapper s(&conn, "capture");
        ASSERT_TRUE(Connect(s, rec));
        vqnet::MsgHeadWrap head;
        const std::vector<std::uint8_t> body = LoginRequest(head, 0);
        MsgBuf reply;
        EXPECT_EQ(s.SendAndRecvMsg(head, body.data(), reply, true, false, nullptr, nullptr), c.answered);
        // The ack is checked for failed calls too: the reply's head has to be filled in even when
        // the call returns false.
        EXPECT_EQ(reply.head.ack, c.ack);
    }
}

TEST(NetSyncWrapper, ChunkedSendAndControlPrefix)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(Config("127.0.0.77", 4)));
    CountingWrapper s(nullptr, "chunks");
    ASSERT_TRUE(Connect(s, rec));
    vqnet::MsgHeadWrap req;
    req.main = 702;
    // The 16-byte head counts towards the chunks: 2484 payload bytes and the head make 2500, which
    // a chunk size of 1000 cuts into 1000, 1000 and 500.
    const std::vector<std::uint8_t> payload = Pattern(2500 - 16);
    req.size = static_cast<std::uint32_t>(payload.size());
    ASSERT_TRUE(s.SendMsg(req, payload.data(), false, 1000, 10, false, nullptr));
    EXPECT_EQ(s.sends, (std::vector<std::size_t>{1000, 1000, 500}));
    MsgBuf reply;
    ASSERT_TRUE(s.RecvMsg(reply, nullptr));
    EXPECT_EQ(std::memcmp(reply.body(), payload.data(), payload.size()), 0);

    // The control message goes in front of a connection's first message for texts of up
    // to 67 characters; a longer text is left out.
    for (std::size_t len : {67u, 68u}) {
        // A new wrapper for each length, because the prefix belongs to the first message of a
        // connection and the two lengths must not influence each other.
        CountingWrapper t(nullptr, "prefix");
        ASSERT_TRUE(Connect(t, rec));
        vqnet::MsgHeadWrap small;
        small.main = 703;
        const std::string text(len, 'p');
        ASSERT_TRUE(t.SendMsg(small, nullptr, false, 0, 0, true, text.c_str()));
        ASSERT_EQ(t.sends.size(), 1u);
        // With no body the message alone is 16 bytes. For 67 characters the control message is
        // added to that same send, so its size shows up in the one entry; for 68 the entry stays
        // at 16.
        EXPECT_EQ(t.sends[0], 16u + (len == 67 ? vqnet::build_p2p_control_msg(text).size() : 0u)) << len;
    }
}

TEST(NetSyncWrapper, ShortLoginBodiesAreNotSent)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(Config("127.0.0.78", 4)));
    vqnet::DevConnection conn;
    FillConnection(conn);
    CountingWrapper s(&conn, "short");
    ASSERT_TRUE(Connect(s, rec));
    MsgBuf reply;
    vqnet::MsgHeadWrap head;
    head.main = 31;
    // The buffer covers both sizes announced below, so the refusals depend on the size in the head
    // and not on memory running out.
    std::vector<std::uint8_t> body(511, 0x41);
    // One byte less than the 72 credential bytes that the mode test finds blanked in the probe.
    head.size = 71;
    EXPECT_FALSE(s.SendAndRecvMsg(head, body.data(), reply, true, false, nullptr, nullptr));
    // The second login form is told apart by its main and sub numbers and is refused at 511 bytes.
    head.main = 617;
    head.sub = 621;
    head.size = 511;
    EXPECT_FALSE(s.SendAndRecvMsg(head, body.data(), reply, true, false, nullptr, nullptr));
    // Counting the sends shows that the refusal comes before any traffic: not even the blank probe
    // went out.
    EXPECT_TRUE(s.sends.empty());
}

} // namespace

namespace {

TEST(NetSyncWrapper, RawSendGoesOutUnframedInOneSend)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(Config("127.0.0.79", 4)));
    CountingWrapper s(nullptr, "raw");
    ASSERT_TRUE(Connect(s, rec));
    // A message the caller framed itself: the recorder echoes it like any request.
    vqnet::MsgHeadWrap head;
    head.main = 704;
    head.seq = 5;
    head.size = 300;
    // SendRaw takes finished bytes, so the head is serialised here by the caller, including the
    // body size the recorder needs to find the end of the message.
    std::uint8_t head_bytes[16];
    head.write(head_bytes);
    const std::vector<std::uint8_t> body = Pattern(300);
    ASSERT_TRUE(s.SendRaw(head_bytes, sizeof head_bytes, body.data(), 300));
    // 16 head bytes and 300 body bytes leave as one send of 316, not as two.
    EXPECT_EQ(s.sends, (std::vector<std::size_t>{316}));
    MsgBuf reply;
    ASSERT_TRUE(s.RecvMsg(reply, nullptr));
    EXPECT_EQ(reply.head.main, 704);
    EXPECT_EQ(reply.head.seq, 5u);
    ASSERT_EQ(reply.head.size, 300u);
    EXPECT_EQ(std::memcmp(reply.body(), body.data(), 300), 0);
    // Nothing framed, counted or protected: the wire carries exactly the two pieces.
    EXPECT_EQ(s.message_counter(), 0u);
    const std::vector<Json::Value> log = rec.WireLog();
    ASSERT_FALSE(log.empty());
    // Comparing the raw log entry with the two pieces joined would reveal any added prefix,
    // changed flag or scrambled byte.
    EXPECT_EQ(log[0]["raw"].asString(), ToHex(head_bytes, 16) + ToHex(body));
    // A missing piece is refused without a send.
    EXPECT_FALSE(s.SendRaw(nullptr, 16, body.data(), 300));
    // Still the one entry from the successful send above, so the refused call did not put the
    // remaining body on the wire.
    EXPECT_EQ(s.sends.size(), 1u);
}

} // namespace

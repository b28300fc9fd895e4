// Replies of the blocking message socket by size: inline bodies, bodies in a block of
// their own, refused oversized heads, an extension that pushes its body out of the
// inline area, a peer closing mid-body and a silent peer (short receive time-out).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <json/json.h>

#include "simrec_process.h"
#include "vq_job/VQSyncSocketWrapper.h"

using vqnettest::SimRec;

namespace {

// Byte i of a configured answer's body.
std::uint8_t AnswerByte(std::size_t i)
{
    // The cast keeps the low byte of 7 * i + 1, so byte 36 is 253 and byte 37 wraps from 260 to 4.
    // As 7 is odd, the values repeat only after 256 bytes, and a body shifted by a few bytes fails
    // the comparison.
    return static_cast<std::uint8_t>(7 * i + 1);
}

Json::Value Answers(const char* address)
{
    Json::Value c;
    c["address"] = address;
    c["srp"] = false;
    // The spec is taken by value, so the caller can change one Json object and add it again under
    // the next message number without touching the entries already stored.
    auto add = [&](int main, Json::Value spec) { c["answers"][std::to_string(main)] = spec; };
    Json::Value a;
    // 801 and 802 sit on either side of the inline limit: 102400 bytes are expected inline, one
    // byte more in a block.
    a["body_len"] = 102400;
    add(801, a);
    a["body_len"] = 102401;
    add(802, a);
    a["body_len"] = 200000;
    add(803, a);
    a["body_len"] = 10;
    // The head announces 16777217 bytes while only 10 are configured as body, so the refusal has
    // to come from the announced size and not from the bytes that arrive.
    a["announce_size"] = 16 * 1024 * 1024 + 1;
    add(804, a);
    Json::Value e;
    // Same body length as 801, which fits inline on its own; the 252 extension bytes bring the
    // total to 102652 and push it over.
    e["ext_len"] = 252;
    e["body_len"] = 102400;
    e["ack"] = 5;
    add(805, e);
    Json::Value small;
    small["body_len"] = 20;
    add(806, small);
    Json::Value silent;
    silent["body_len"] = 10;
    // Announcing 100 bytes with a body of 10 leaves the receiver waiting for 90 that do not come.
    silent["announce_size"] = 100;
    add(807, silent);
    return c;
}

// One recorder serves the whole suite, while gtest builds a new fixture object, and with it a new
// socket wrapper, for each test. State set in the recorder therefore outlives a test, but
// connection state does not.
class NetSyncWrapperRecv : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rec = new SimRec;
        ASSERT_TRUE(rec->Start(Answers("127.0.0.80")));
    }
    static void TearDownTestSuite()
    {
        delete rec;
        rec = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(rec, nullptr);
        ASSERT_TRUE(s.Socket(rec->address().c_str(), rec->port(), "[simrec]", true));
        // Room for a loaded machine to produce the large answers; the silent-peer case sets
        // its own short time-out.
        ReceiveTimeOut(std::chrono::seconds(10));
        ASSERT_TRUE(s.ConnectTimeout(3000));
    }
    void ReceiveTimeOut(std::chrono::microseconds limit)
    {
        // Seconds and microseconds are split because tv_usec must stay below 1000000: 400 ms
        // arrives as 400000 and gives {0, 400000}, 10 s gives {10, 0}.
        timeval tv{static_cast<time_t>(limit.count() / 1000000), static_cast<suseconds_t>(limit.count() % 1000000)};
        setsockopt(s.sock(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Sends a head without a body; the message number selects the configured answer and doubles as
    // the sequence number.
    bool Ask(std::uint16_t main, MsgBuf& reply)
    {
        vqnet::MsgHeadWrap req;
        req.main = main;
        req.seq = main;
        return s.SendAndRecvMsg(req, nullptr, reply, false, false, nullptr, nullptr);
    }
    // Compares as many bytes as the reply's head announces. A size of zero passes, so this says
    // nothing about the length, which needs its own check.
    static bool BodyIsPattern(const MsgBuf& reply)
    {
        for (std::size_t i = 0; i < reply.head.size; ++i)
            if (reply.body()[i] != AnswerByte(i))
                return false;
        return true;
    }

    static SimRec* rec;
    VQSyncSocketWrapper s{nullptr, "recv"};
};

SimRec* NetSyncWrapperRecv::rec = nullptr;

TEST_F(NetSyncWrapperRecv, BodiesInlineAndInBlocks)
{
    // The same reply object goes through all four calls on purpose: only then do the later ones
    // show what happens to a block left by the message before.
    MsgBuf reply;
    ASSERT_TRUE(Ask(801, reply));
    EXPECT_EQ(reply.head.size, 102400u);
    EXPECT_EQ(reply.large, nullptr);
    EXPECT_TRUE(BodyIsPattern(reply));

    ASSERT_TRUE(Ask(802, reply));
    EXPECT_EQ(reply.head.size, 102401u);
    ASSERT_NE(reply.large, nullptr);
    EXPECT_EQ(reply.large_size, 102401u);
    EXPECT_TRUE(BodyIsPattern(reply));

    // A second large body replaces the first block; a small one releases it.
    ASSERT_TRUE(Ask(803, reply));
    EXPECT_EQ(reply.large_size, 200000u);
    EXPECT_TRUE(BodyIsPattern(reply));
    ASSERT_TRUE(Ask(806, reply));
    EXPECT_EQ(reply.large, nullptr);
    EXPECT_EQ(reply.large_size, 0u);
    EXPECT_TRUE(BodyIsPattern(reply));
}

TEST_F(NetSyncWrapperRecv, ExtensionPushesTheBodyIntoABlock)
{
    MsgBuf reply;
    ASSERT_TRUE(Ask(805, reply));
    EXPECT_EQ(reply.head.ack, 5);
    EXPECT_EQ(reply.head.extension_length(), 252u);
    ASSERT_NE(reply.large, nullptr);
    EXPECT_EQ(reply.large_size, 102400u);
    EXPECT_TRUE(BodyIsPattern(reply));
}

TEST_F(NetSyncWrapperRecv, OversizedHeadIsRefusedWithItsPrint)
{
    MsgBuf reply;
    // Capturing has to start before the call, since the refusal is seen through the text it prints
    // as well as through the return value.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Ask(804, reply));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("**************Msgbuf is not big enough, and data is too big(16777217), type:804"),
              std::string::npos)
        << out;
    EXPECT_EQ(reply.large, nullptr);
}

TEST_F(NetSyncWrapperRecv, SilentPeerEndsWithTheReceiveTimeOut)
{
    // Replaces the 10 seconds set in SetUp, on the socket that is already connected.
    ReceiveTimeOut(std::chrono::milliseconds(400));
    MsgBuf reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Ask(807, reply));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 50 ms of slack under the 400 ms limit. The upper one stays well below
    // 10 seconds, so a wait that still used the SetUp value would fail here.
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(NetSyncWrapperRecv, PeerClosingMidBody)
{
    Json::Value fault;
    fault["fault"] = "truncated";
    fault["on"] = true;
    ASSERT_TRUE(rec->Control(fault));
    MsgBuf reply;
    // An EXPECT and not an ASSERT, so that a failure still reaches the clearing below; the fault
    // would otherwise stay on in the recorder shared with the other tests.
    EXPECT_FALSE(Ask(801, reply));
    Json::Value clear;
    clear["clear"] = true;
    ASSERT_TRUE(rec->Control(clear));
}

} // namespace

namespace {

// A datagram must hold exactly its head, extension and body; scrambled ones are opened
// from head byte 2 like stream messages.
TEST(NetSyncWrapperDatagram, WholeDatagramsOnly)
{
    VQSyncSocketWrapper rx(nullptr, "udp");
    ASSERT_TRUE(rx.Socket("127.0.0.1", 0, "[udp]", false));
    ASSERT_TRUE(rx.Bind("127.0.0.1", 0));
    // A datagram that never arrives ends the receive after two seconds instead of blocking the
    // test for good.
    timeval tv{2, 0};
    setsockopt(rx.sock(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Binding to port 0 lets the system pick a free port, so it has to be read back before the
    // sender can be pointed at it. It comes in network byte order, hence the ntohs.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(rx.sock(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    VQSyncSocketWrapper tx(nullptr, "udp-tx");
    ASSERT_TRUE(tx.Socket("127.0.0.1", ntohs(a.sin_port), "[udp]", false));

    std::vector<std::uint8_t> body(50);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i + 3);
    vqnet::MsgHeadWrap head;
    head.main = 900;
    head.size = 50;
    head.flags = vqnet::kFlagsScrambled;
    ASSERT_TRUE(tx.SendMsg(head, body.data(), false, 0, 0, false, nullptr));
    MsgBuf reply;
    ASSERT_TRUE(rx.RecvMsg(reply, nullptr));
    EXPECT_EQ(reply.head.main, 900);
    ASSERT_EQ(reply.head.size, 50u);
    EXPECT_EQ(std::memcmp(reply.body(), body.data(), 50), 0);

    // A head announcing 100 body bytes with 50 behind it.
    std::uint8_t short_msg[16 + 50] = {};
    // The datagram is 66 bytes long in both cases. The head first claims 16 + 100 = 116 bytes,
    // then 16 + 10 = 26; rewriting it changes just the first 16 bytes of the buffer.
    vqnet::MsgHeadWrap lying;
    lying.main = 901;
    lying.size = 100;
    lying.write(short_msg);
    ASSERT_TRUE(tx.SendTo(short_msg, sizeof short_msg));
    EXPECT_FALSE(rx.RecvMsg(reply, nullptr));
    // And one announcing less than arrived.
    lying.size = 10;
    lying.write(short_msg);
    ASSERT_TRUE(tx.SendTo(short_msg, sizeof short_msg));
    EXPECT_FALSE(rx.RecvMsg(reply, nullptr));
}

} // namespace

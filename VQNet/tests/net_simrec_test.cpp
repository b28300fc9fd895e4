// The codec against the simulated recorder, an independent implementation of the wire
// formats: scramble, envelopes and V1 frames both ways through its codec tool, the
// server's SRP-6 arithmetic on RFC 5054's values, and live logins in every protection
// mode driven by the codec, the SRP-6 client and plain socket calls, with faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net_test_util.h"
#include "simrec_process.h"
#include "srp6/srp6_msg.h"
#include "srp6/vq_srp6_client.h"
#include "vq_common/aes_256_gcm.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_envelope.h"
#include "vq_common/vq_login_msg.h"
#include "vq_common/vq_media_pack.h"
#include "vq_common/vq_scramble.h"
#include "vq_common/vq_sequence.h"

using vqnettest::FromHex;
using vqnettest::SimRec;
using vqnettest::SimRecTool;
using vqnettest::ToHex;
using vqnettest::WireClient;

namespace {

// Builds a clear message: a 16-byte head, the extension bytes that the flags call for, then the
// body. The bytes from offset 16 on depend on their position (offset 16 gives 16*29+3 = 467,
// stored as 0xD3), so a byte shifted by a few places shows up when two messages are compared.
std::vector<std::uint8_t> Message(std::uint16_t main, std::size_t body_len, std::uint32_t seq, std::uint8_t flags)
{
    vqnet::MsgHeadWrap h;
    h.flags = flags;
    h.main = main;
    h.sub = 3;
    // The size field counts the body alone and the extension comes on top of it. With flags 0x0A
    // and a 37-byte body the buffer is 16 + 8 + 37 = 61 bytes.
    h.size = static_cast<std::uint32_t>(body_len);
    h.seq = seq;
    std::vector<std::uint8_t> m(16 + h.extension_length() + body_len);
    h.write(m.data());
    for (std::size_t i = 16; i < m.size(); ++i)
        m[i] = static_cast<std::uint8_t>(i * 29 + 3);
    return m;
}

// Reads a hex member of a tool reply as bytes. A missing member, as in a reply that carries only
// an error, is read as empty text, so the caller's own size or content check has to catch it.
std::vector<std::uint8_t> Field(const Json::Value& v, const char* name)
{
    return FromHex(v.get(name, "").asString());
}

Json::Value Req(const char* op)
{
    Json::Value r;
    r["op"] = op;
    return r;
}

// Makes key, IV, text and AAD bytes that are the same on each run. The salt shifts the whole
// pattern: TestKey(1024, 1) starts 1, 6, 11 and TestKey(1024, 2) starts 2, 7, 12, so a key and an
// IV that get swapped do not look alike.
std::vector<std::uint8_t> TestKey(std::size_t n, int salt)
{
    std::vector<std::uint8_t> k(n);
    for (std::size_t i = 0; i < n; ++i)
        k[i] = static_cast<std::uint8_t>(i * 5 + salt);
    return k;
}

} // namespace

// A round trip within one implementation would pass even if both halves shared the same mistake,
// so each direction crosses over to the recorder's tool, and one vector is fixed as a literal.
TEST(NetSimRecCodec, ScrambleMatchesBothWays)
{
    Json::Value r = Req("scramble");
    r["data"] = "01020304050607";
    EXPECT_EQ(SimRecTool(r)["hex"].asString(), "0c000c060a020e");

    // A message with 8 extension bytes, flags 0x0A: scrambled here, descrambled there.
    const std::vector<std::uint8_t> plain = Message(617, 37, 0xA1B2C3D4, 0x0A);
    // scramble_message works in place, so the clear message is kept apart for the later
    // comparisons.
    std::vector<std::uint8_t> here = plain;
    ASSERT_TRUE(vqnet::scramble_message(here.data(), here.size()));
    r = Req("descramble_message");
    r["data"] = ToHex(here);
    // The flags 0x0A already hold bit 0x02, the one that sealing in mode 1 sets, so the
    // descrambled message can be compared whole, with no adjustment of its first byte.
    EXPECT_EQ(SimRecTool(r)["hex"].asString(), ToHex(plain));
    // Scrambled there, descrambled here.
    r = Req("scramble_message");
    r["data"] = ToHex(plain);
    std::vector<std::uint8_t> there = Field(SimRecTool(r), "hex");
    // Scrambling takes nothing random: the same clear message has to give the same bytes on both
    // sides, not just bytes that the other side can undo.
    EXPECT_EQ(ToHex(there), ToHex(here));
    ASSERT_TRUE(vqnet::descramble_message(there.data(), there.size()));
    EXPECT_EQ(ToHex(there), ToHex(plain));
}

// For each mode the message is sealed here and opened by the tool, then sealed by the tool and
// opened here. The inner flags 0x04 have both low bits clear, which makes changes to those bits
// visible.
TEST(NetSimRecCodec, EnvelopesOpenBothWays)
{
    const std::vector<std::uint8_t> key = TestKey(1024, 1), iv = TestKey(1024, 2);
    const vqnet::envelope_keys keys{key.data(), key.size(), iv.data(), iv.size()};
    for (int mode : {1, 2, 4}) {
        const std::vector<std::uint8_t> inner = Message(820, 300, 55, 0x04);
        std::vector<std::uint8_t> sealed(vqnet::sealed_length(mode, inner.size()));
        // sealed_length has to predict the exact size, because the buffer is allocated from it and
        // Session::Send treats any other return value of seal_message as a failure.
        ASSERT_EQ(vqnet::seal_message(mode, inner.data(), inner.size(), 12, keys, sealed.data(), sealed.size()),
                  sealed.size());
        Json::Value r = Req("open");
        r["mode"] = mode;
        r["data"] = ToHex(sealed);
        r["key"] = ToHex(key);
        r["iv"] = ToHex(iv);
        // Only the first byte may differ after opening. In mode 1 the flags 0x04 come back as
        // 0x06; in modes 2 and 4 the two low bits are clear, so 0x04 stays 0x04.
        std::vector<std::uint8_t> want = inner;
        if (mode == 1)
            want[0] |= 2; // a scrambled message keeps its flags
        else
            want[0] &= 0xFC;
        EXPECT_EQ(SimRecTool(r)["hex"].asString(), ToHex(want)) << "mode " << mode;

        r = Req("seal");
        r["mode"] = mode;
        r["seq"] = 7;
        r["data"] = ToHex(inner);
        r["key"] = ToHex(key);
        r["iv"] = ToHex(iv);
        std::vector<std::uint8_t> from_there = Field(SimRecTool(r), "hex");
        // The message is opened inside from_there itself: the result gives only an offset and a
        // length into that buffer, so the buffer has to outlive every use of the result.
        const vqnet::opened_message o =
            vqnet::open_message(mode, from_there.data(), from_there.size(), keys, vqnet::kMaxMessageSize);
        ASSERT_EQ(o.error, vqnet::wire_error::ok) << "mode " << mode;
        // In this direction the two low flag bits are left out of the comparison for mode 1, on
        // both sides. In modes 2 and 4 got is not masked, so open_message must already deliver
        // those bits clear.
        want[0] &= 0xFC;
        std::vector<std::uint8_t> got(from_there.begin() + o.offset, from_there.begin() + o.offset + o.length);
        if (mode == 1)
            got[0] &= 0xFC;
        EXPECT_EQ(ToHex(got), ToHex(want)) << "mode " << mode;
        if (mode == 4) {
            // A changed tag is refused there too.
            sealed.back() ^= 1;
            r = Req("open");
            r["mode"] = 4;
            r["data"] = ToHex(sealed);
            r["key"] = ToHex(key);
            EXPECT_EQ(SimRecTool(r)["error"].asString(), "tag");
        }
    }
}

// The associated data goes in as two pieces here and as one string of 16 + 272 = 288 bytes there.
// GCM authenticates it as one run of bytes, so where it is cut must not change the tag.
TEST(NetSimRecCodec, GcmOutputOpensWithPythonAesgcm)
{
    const std::vector<std::uint8_t> key = TestKey(32, 9);
    const std::vector<std::uint8_t> plain = TestKey(100, 3), aad1 = TestKey(16, 4), aad2 = TestKey(272, 5);
    std::vector<std::uint8_t> out(pj::crypto::aes_256_gcm::encrypt_out_len(plain.size()));
    ASSERT_EQ(pj::crypto::aes_256_gcm::encrypt(key.data(), 32, plain.data(), plain.size(), out.data(), out.size(),
                                               {{aad1.data(), aad1.size()}, {aad2.data(), aad2.size()}}),
              out.size());
    Json::Value r = Req("gcm_open");
    r["key"] = ToHex(key);
    r["data"] = ToHex(out);
    r["aad"] = ToHex(aad1) + ToHex(aad2);
    EXPECT_EQ(SimRecTool(r)["hex"].asString(), ToHex(plain));
}

TEST(NetSimRecCodec, V1FramesOpenBothWays)
{
    const std::vector<std::uint8_t> key = TestKey(32, 7);
    const vqnet::envelope_keys keys{key.data(), key.size(), nullptr, 0};
    // A frame is a 40-byte head, starting with the ZKFm mark, and its payload. The u32 at offset
    // 12 holds the payload length alone, 1000 here, not the 1040 bytes of the whole frame.
    std::vector<std::uint8_t> frame(40 + 1000);
    std::memcpy(frame.data(), "ZKFm", 4);
    vqnet::store_u32(frame.data() + 12, 1000);
    for (std::size_t i = 40; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i);
    for (bool encrypt : {false, true}) {
        std::vector<std::uint8_t> msg;
        // The same keys are passed in both rounds; only the encrypt argument decides whether they
        // are used, and the tool's sealed member below confirms which form was built.
        ASSERT_TRUE(vqnet::build_frame_msg_v1(frame.data(), frame.size(), encrypt, 4, 4, keys, msg));
        Json::Value r = Req("open_frame_v1");
        r["data"] = ToHex(msg);
        r["key"] = ToHex(key);
        const Json::Value a = SimRecTool(r);
        EXPECT_EQ(a["frame"].asString(), ToHex(frame)) << encrypt;
        EXPECT_EQ(a["sealed"].asBool(), encrypt);

        r = Req("seal_frame_v1");
        r["data"] = ToHex(frame);
        r["seq"] = 3;
        r["inner_seq"] = 8;
        r["mode"] = 4;
        // The tool gets a key only in the encrypted round. The frame is then opened here without
        // being told which kind it is, so open_frame_msg_v1 has to find that out from the message.
        if (encrypt)
            r["key"] = ToHex(key);
        std::vector<std::uint8_t> there = Field(SimRecTool(r), "hex");
        ASSERT_GE(there.size(), 16u);
        vqnet::FrameBuf buf;
        // The u32 at offset 8 of the head is the length of what follows the 16-byte head. The
        // buffer receives only that part, while the head is passed to open_frame_msg_v1 on its
        // own.
        const std::uint32_t size = vqnet::load_u32(there.data() + 8);
        ASSERT_TRUE(buf.reserve(size));
        std::memcpy(buf.data.get(), there.data() + 16, size);
        ASSERT_EQ(vqnet::open_frame_msg_v1(there.data(), buf, keys).error, vqnet::wire_error::ok) << encrypt;
        // The frame lies somewhere inside the received body, so it is read through frame_offset
        // and frame_length instead of from the start of the buffer.
        EXPECT_EQ(ToHex(buf.data.get() + buf.frame_offset, buf.frame_length), ToHex(frame));
    }
}

// Both secrets are fixed, a in the client and b in the request, so B, S and the proofs come out
// the same each time and can be compared with literals.
TEST(NetSimRecCodec, ServerGivesRfc5054BAndS)
{
    Json::Value r = Req("srp_server");
    r["identity"] = "alice";
    r["password"] = "password123";
    r["salt"] = "BEB25379D1A8581EB5A727673A2441EE";
    r["b"] = "E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20";
    const std::vector<std::uint8_t> a = FromHex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393");
    vq_srp6_client client;
    ASSERT_TRUE(client.init_user_password_with_a("alice", "password123", "1024", a.data(), a.size()));
    string_piece A;
    ASSERT_TRUE(client.get_A(A));
    r["A"] = std::string(A.data, A.size);
    const Json::Value first = SimRecTool(r);
    const std::string B = first["B"].asString();
    // Sixteen hex digits are the first 8 bytes of the number. The proofs checked further down
    // depend on the whole of B and S, so a difference in the later digits would surface there.
    EXPECT_EQ(B.substr(0, 16), "BD0C61512C692C0C");
    EXPECT_EQ(first["S"].asString().substr(0, 16), "B0DC82BABCF30674");
    string_piece M1;
    const std::string salt = r["salt"].asString();
    ASSERT_TRUE(client.get_M1(string_piece(B.data(), static_cast<std::uint32_t>(B.size())),
                              string_piece(salt.data(), static_cast<std::uint32_t>(salt.size())), M1));
    // M1 is added to the request that already holds A, b and the salt, so the second call works
    // out the same exchange again and can judge the proof without any state kept from the first.
    r["M1"] = std::string(M1.data, M1.size);
    const Json::Value second = SimRecTool(r);
    EXPECT_TRUE(second["M1_ok"].asBool());
    const std::string M2 = second["M2"].asString();
    EXPECT_EQ(M2, "C7C5F8B70B60EE080F5F47891470BBA8146958E5");
    EXPECT_TRUE(client.authenticated(string_piece(M2.data(), static_cast<std::uint32_t>(M2.size()))));
}

namespace {

const char kUser[] = "admin";
const char kPassword[] = "Secret-Pass-77";

// The announced mode is what the recorder tells the client to switch to after the SRP-6 exchange.
// The login value is a recognizable number that the live test looks for in the login reply.
Json::Value RecorderConfig(const char* address, int announced)
{
    Json::Value c;
    c["address"] = address;
    Json::Value acct;
    acct["user"] = kUser;
    acct["password"] = kPassword;
    acct["salt"] = "00C0FFEE1234";
    c["accounts"].append(acct);
    c["srp"] = true;
    c["announced_mode"] = announced;
    c["login_value"] = 0x1234ABCD;
    return c;
}

// The state a live session keeps: protection mode, keys, envelope counter.
struct Session {
    WireClient conn;
    int mode = 1; // a new connection starts scrambled
    vq_srp6_client srp;
    std::vector<std::uint8_t> key, iv;
    std::uint32_t envelope_seq = 0;

    // Gives a view into the key and iv vectors, not a copy, so it has to be taken afresh after
    // LiveLogin assigns them. Before that both are empty, which is enough for modes 0 and 1.
    vqnet::envelope_keys keys() const { return {key.data(), key.size(), iv.data(), iv.size()}; }

    // Seals under the current mode and sends. The counter rises before use, so the first message
    // carries 1, and it goes on across mode changes: probe, SRP start and SRP proof take 1 to 3,
    // and the real login is sealed with 4. A zero sealed length or an unexpected seal result means
    // nothing is sent.
    bool Send(const std::vector<std::uint8_t>& inner)
    {
        std::vector<std::uint8_t> out(vqnet::sealed_length(mode, inner.size()));
        if (out.empty())
            return false;
        if (vqnet::seal_message(mode, inner.data(), inner.size(), ++envelope_seq, keys(), out.data(), out.size()) !=
            out.size())
            return false;
        return conn.SendAll(out);
    }
};

enum class LoginEnd { logged_in, proof_failed, bad_mode, wire_failed };

// The blank probe, the SRP-6 exchange, then the real login under the announced mode.
LoginEnd LiveLogin(Session& s, std::vector<std::uint8_t>& login_reply, vqnet::wire_error* error = nullptr)
{
    std::vector<std::uint8_t> probe(vqnet::kLoginMsgWithTrailerSize);
    // The user and password are passed as null with length 0. The server's refusal of this blank
    // login is what brings the announced mode, before any credential has been sent.
    vqnet::build_login_msg(probe.data(), probe.size(), 0, 0, 0, nullptr, 0, nullptr, 0, true);
    vqnet::store_u32(probe.data() + 12, vqnet::next_message_sequence());
    if (!s.Send(probe))
        return LoginEnd::wire_failed;
    std::vector<std::uint8_t> reply;
    if (s.conn.Receive(s.mode, s.keys(), reply, error) != WireClient::result::ok)
        return LoginEnd::wire_failed;
    vqnet::MsgHeadWrap h = vqnet::MsgHeadWrap::read(reply.data());
    std::uint32_t announced = 0;
    if (h.ack != vqnet::kAckSrpRequired || !vqnet::read_announced_mode(reply.data() + 16, h.size, &announced))
        return LoginEnd::wire_failed;
    // This check comes before the SRP-6 exchange, so an announced mode of 3 ends the login with
    // neither the identity nor a proof on the wire.
    if (!vqnet::is_known_protection_mode(announced))
        return LoginEnd::bad_mode;

    s.mode = 0; // the exchange runs in clear
    const std::string identity = vqnet::srp6_identity(kUser);
    string_piece A, M1;
    if (!s.srp.init_user_password(identity, kPassword, "1024") || !s.srp.get_A(A))
        return LoginEnd::wire_failed;
    if (!s.Send(vqnet::build_srp_start(A, identity, vqnet::next_message_sequence())) ||
        s.conn.Receive(0, {}, reply, error) != WireClient::result::ok)
        return LoginEnd::wire_failed;
    h = vqnet::MsgHeadWrap::read(reply.data());
    std::string B, salt, M2;
    if (h.ack != 0 || !vqnet::parse_srp_start_reply(reply.data() + 16, h.size, &B, &salt))
        return LoginEnd::wire_failed;
    if (!s.srp.get_M1(string_piece(B.data(), static_cast<std::uint32_t>(B.size())),
                      string_piece(salt.data(), static_cast<std::uint32_t>(salt.size())), M1))
        return LoginEnd::wire_failed;
    if (!s.Send(vqnet::build_srp_proof(M1, vqnet::next_message_sequence())) ||
        s.conn.Receive(0, {}, reply, error) != WireClient::result::ok)
        return LoginEnd::wire_failed;
    h = vqnet::MsgHeadWrap::read(reply.data());
    if (h.ack != 0 || !vqnet::parse_srp_proof_reply(reply.data() + 16, h.size, &M2))
        return LoginEnd::wire_failed;
    // Until the device's M2 has been verified, nothing that holds the password is sent, and the
    // client gives out no key.
    if (!s.srp.authenticated(string_piece(M2.data(), static_cast<std::uint32_t>(M2.size()))))
        return LoginEnd::proof_failed;

    // set_mode has to come before get_key, since the key length depends on it: 32 bytes in mode 4,
    // 1024 in mode 2. The IV comes from get_key_iv, whose key is replaced by the one from get_key.
    // Both are copied into the session, which then no longer depends on the client's memory.
    s.mode = static_cast<int>(announced);
    s.srp.set_mode(s.mode);
    string_piece key, iv;
    s.srp.get_key_iv(key, iv);
    s.iv.assign(iv.data, iv.data + iv.size);
    s.srp.get_key(key);
    s.key.assign(key.data, key.data + key.size);

    std::vector<std::uint8_t> login(vqnet::kLoginMsgSize);
    vqnet::build_login_msg(login.data(), login.size(), 0, 0, 0, kUser, std::strlen(kUser), kPassword,
                           std::strlen(kPassword), false);
    vqnet::store_u32(login.data() + 12, vqnet::next_message_sequence());
    if (!s.Send(login) || s.conn.Receive(s.mode, s.keys(), login_reply, error) != WireClient::result::ok)
        return LoginEnd::wire_failed;
    return LoginEnd::logged_in;
}

bool Contains(const std::string& hay, const std::string& needle)
{
    return hay.find(needle) != std::string::npos;
}

} // namespace

class NetSimRecLive : public ::testing::TestWithParam<int> {};

TEST_P(NetSimRecLive, LoginAndRequestInEachMode)
{
    const int mode = GetParam();
    const std::string address = "127.0.0." + std::to_string(20 + mode);
    SimRec rec;
    ASSERT_TRUE(rec.Start(RecorderConfig(address.c_str(), mode)));
    Session s;
    ASSERT_TRUE(s.conn.Connect(rec.address(), rec.port()));
    std::vector<std::uint8_t> reply;
    ASSERT_EQ(LiveLogin(s, reply), LoginEnd::logged_in);
    vqnet::MsgHeadWrap h = vqnet::MsgHeadWrap::read(reply.data());
    EXPECT_EQ(h.ack, 0);
    EXPECT_EQ(h.main, 31);
    // Fatal on a mismatch, because the checks below read at fixed offsets in the body, up to
    // offset 163.
    ASSERT_EQ(h.size, 1232u);
    EXPECT_EQ(reply[16 + 6], 0x4B);
    EXPECT_EQ(reply[16 + 7], 0x5A);
    EXPECT_EQ(vqnet::load_u32(reply.data() + 16 + 160), 0x1234ABCDu);

    // A request after the login goes out and comes back under the announced mode.
    std::vector<std::uint8_t> req = Message(700, 2000, vqnet::next_message_sequence(), 0);
    ASSERT_TRUE(s.Send(req));
    ASSERT_EQ(s.conn.Receive(s.mode, s.keys(), reply), WireClient::result::ok);
    // The recorder sends the body back unchanged. Of the heads only the sequence number is
    // compared, as it ties a reply to its request.
    EXPECT_EQ(ToHex(reply.data() + 16, reply.size() - 16), ToHex(req.data() + 16, req.size() - 16));
    EXPECT_EQ(vqnet::MsgHeadWrap::read(reply.data()).seq, vqnet::MsgHeadWrap::read(req.data()).seq);

    // The wire log: the probe carried no credential byte; the password crossed the wire
    // in the clear only in modes 0 and 1 (scrambled in 1).
    const std::vector<Json::Value> log = rec.WireLog();
    ASSERT_FALSE(log.empty());
    const Json::Value& probe = log[0];
    EXPECT_EQ(probe["dir"].asString(), "in");
    EXPECT_EQ(probe["note"].asString(), "credentials blank");
    const std::vector<std::uint8_t> opened = FromHex(probe["opened"].asString());
    ASSERT_GE(opened.size(), 16u + 72u);
    // The 72 bytes after the head are where the credentials would be; the log's opened form is
    // used, since in the scrambled bytes zeros could not be told apart.
    for (std::size_t i = 16; i < 16 + 72; ++i)
        ASSERT_EQ(opened[i], 0) << i;
    EXPECT_NE(probe["raw"].asString(), probe["opened"].asString()); // the probe goes out scrambled
    const std::string password_hex = ToHex(reinterpret_cast<const std::uint8_t*>(kPassword), std::strlen(kPassword));
    // Without this flag the loop would pass without checking anything if no entry carried
    // credentials.
    bool real_login_seen = false;
    for (const Json::Value& e : log) {
        if (e["dir"].asString() != "in" || e["note"].asString() != "credentials present")
            continue;
        real_login_seen = true;
        EXPECT_TRUE(Contains(e["opened"].asString(), password_hex));
        // The search runs over hex text. In mode 1 the password is absent from the raw bytes only
        // because they are scrambled, while in modes 2 and 4 it is inside the envelope.
        EXPECT_EQ(Contains(e["raw"].asString(), password_hex), mode == 0);
        if (mode >= 2) {
            EXPECT_EQ(e["main"].asUInt(), 31u);
        }
    }
    EXPECT_TRUE(real_login_seen);
}

// Mode 3 is left out because the client does not know it; WrongProofAndUnknownModeFailTheLogin
// uses it for just that reason.
INSTANTIATE_TEST_SUITE_P(Modes, NetSimRecLive, ::testing::Values(0, 1, 2, 4));

TEST(NetSimRecFaults, WrongProofAndUnknownModeFailTheLogin)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(RecorderConfig("127.0.0.30", 4)));
    Json::Value wrong_m2;
    wrong_m2["fault"] = "wrong_m2";
    ASSERT_TRUE(rec.Control(wrong_m2));
    {
        Session s;
        ASSERT_TRUE(s.conn.Connect(rec.address(), rec.port()));
        std::vector<std::uint8_t> reply;
        EXPECT_EQ(LiveLogin(s, reply), LoginEnd::proof_failed);
        string_piece key;
        // A failed proof must leave the client without a usable key, not merely report an error.
        EXPECT_FALSE(s.srp.get_key(key));
    }
    rec.Stop();

    SimRec odd;
    ASSERT_TRUE(odd.Start(RecorderConfig("127.0.0.31", 3)));
    Session s;
    ASSERT_TRUE(s.conn.Connect(odd.address(), odd.port()));
    std::vector<std::uint8_t> reply;
    EXPECT_EQ(LiveLogin(s, reply), LoginEnd::bad_mode);
}

TEST(NetSimRecFaults, DamagedAndMissingRepliesAreRefused)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(RecorderConfig("127.0.0.32", 4)));
    auto fault = [&rec](const char* name, bool on) {
        Json::Value c;
        c["fault"] = name;
        c["on"] = on;
        return rec.Control(c);
    };
    auto logged_in = [&rec](Session& s) {
        std::vector<std::uint8_t> reply;
        return s.conn.Connect(rec.address(), rec.port()) && LiveLogin(s, reply) == LoginEnd::logged_in;
    };
    // One request serves all the cases. Its own sequence number stays 1, while Send gives each
    // envelope a new counter value.
    const std::vector<std::uint8_t> req = Message(701, 500, 1, 0);
    std::vector<std::uint8_t> reply;

    {   // Split writes arrive whole.
        // This fault is switched on before the login, so the login replies arrive in pieces as
        // well. The other faults are switched on after it, so that the login completes and only
        // the answer to the request is hit.
        ASSERT_TRUE(fault("split_writes", true));
        Session s;
        ASSERT_TRUE(logged_in(s));
        ASSERT_TRUE(s.Send(req));
        EXPECT_EQ(s.conn.Receive(s.mode, s.keys(), reply), WireClient::result::ok);
        ASSERT_TRUE(fault("split_writes", false));
    }
    {   // A tampered envelope fails its tag check.
        Session s;
        ASSERT_TRUE(logged_in(s));
        ASSERT_TRUE(fault("tamper_envelope", true));
        ASSERT_TRUE(s.Send(req));
        vqnet::wire_error err = vqnet::wire_error::ok;
        EXPECT_EQ(s.conn.Receive(s.mode, s.keys(), reply, &err), WireClient::result::refused);
        EXPECT_EQ(err, vqnet::wire_error::auth_failed);
        ASSERT_TRUE(fault("tamper_envelope", false));
    }
    const struct {
        const char* name;
        WireClient::result want;
    } cases[] = {
        {"oversized", WireClient::result::too_big},
        {"truncated", WireClient::result::closed},
        {"close", WireClient::result::closed},
        {"silence", WireClient::result::timed_out},
    };
    // Each case opens a new connection, as a stream that was cut off or closed cannot carry the
    // next one. The fault is switched off at the end because the next case has to log in first.
    for (const auto& c : cases) {
        Session s;
        ASSERT_TRUE(logged_in(s)) << c.name;
        ASSERT_TRUE(fault(c.name, true)) << c.name;
        ASSERT_TRUE(s.Send(req)) << c.name;
        EXPECT_EQ(s.conn.Receive(s.mode, s.keys(), reply), c.want) << c.name;
        ASSERT_TRUE(fault(c.name, false)) << c.name;
    }
}

// A recorder without SRP-6 answers the credentials directly, with the configured ack of
// each attempt in turn; a scrambled request gets a scrambled answer.
TEST(NetSimRecPlain, LoginAcksFollowTheConfiguredOrder)
{
    Json::Value cfg = RecorderConfig("127.0.0.33", 0);
    cfg["srp"] = false;
    cfg["login_acks"].append(11);
    cfg["login_acks"].append(0);
    SimRec rec;
    ASSERT_TRUE(rec.Start(cfg));
    Session s;
    ASSERT_TRUE(s.conn.Connect(rec.address(), rec.port()));
    std::vector<std::uint8_t> login(vqnet::kLoginMsgWithTrailerSize), reply;
    vqnet::build_login_msg(login.data(), login.size(), 0, 1, 0, kUser, std::strlen(kUser), kPassword,
                           std::strlen(kPassword), true);
    // The same login goes out twice on one connection. The session stays in mode 1 because
    // LiveLogin never runs, and mode 1 needs no keys. The first answer, ack 11, has an empty body;
    // the second, ack 0, brings the 1232-byte one.
    for (std::uint16_t want : {11, 0}) {
        ASSERT_TRUE(s.Send(login));
        ASSERT_EQ(s.conn.Receive(1, {}, reply), WireClient::result::ok);
        const vqnet::MsgHeadWrap h = vqnet::MsgHeadWrap::read(reply.data());
        EXPECT_EQ(h.ack, want);
        EXPECT_EQ(h.main, 617);
        EXPECT_EQ(h.size, want == 0 ? 1232u : 0u);
    }
    const std::vector<Json::Value> log = rec.WireLog();
    // Two requests and their two answers make four entries, which makes log[1] the answer to the
    // first attempt.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1]["flags"].asUInt() & 3u, 0u); // the opened head as logged
    EXPECT_NE(log[1]["raw"].asString(), log[1]["opened"].asString());
}

// The SRP-6 client against RFC 5054 Appendix B (with a injected), the device-specific
// proofs and key material, the proof helpers' edge cases, and the messages and replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/sha.h>

#include "net_test_util.h"
#include "srp6/srp6_msg.h"
#include "srp6/srp6_proof.h"
#include "srp6/vq_srp6_client.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_msg_head.h"

using vqnettest::FromHex;
using vqnettest::ToHex;

namespace {

// The values are uppercase hex text because they are compared as text with what the client and
// BN_bn2hex produce, and the proofs are accepted only with the exact same bytes.
const char kSalt[] = "BEB25379D1A8581EB5A727673A2441EE";
const char kA_secret[] = "609B1D240636B8B6D926FB433B3547D03FEBAABB03100F7C39CE2C8A727D8D1E";
const char kA[] = "61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358A2CF1B6E0BFCF99F"
                  "921530EC8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF06530E69F66615261EEF54073CA11CF58"
                  "58F0EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B";
const char kB[] = "BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652236F99D9B681CBF8"
                  "7837EC996C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A00030B331EB76840"
                  "910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58";
const char kU[] = "CE38B9593487DA98554ED47D70A7AE5F462EF019";
const char kS[] = "B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A6F67809F0876E2D0"
                  "13800D6C41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200210DCC1F10EB33943CD67FC88A2F39A4"
                  "BE5BEC4EC0A3212DC346D7E474B29EDE8A469FFECA686E5A";
const char kM1[] = "DBF8B604C51CBFF786414A658599EF2E07549640";
const char kM2[] = "C7C5F8B70B60EE080F5F47891470BBA8146958E5";

string_piece Piece(const std::string& s)
{
    return string_piece(s.data(), static_cast<std::uint32_t>(s.size()));
}

// Makes the comparisons independent of the letter case that ToHex writes. The cast to unsigned
// char is needed because toupper is undefined for negative values.
std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Owns one number and frees it. The pointer starts as null so that BN_hex2bn allocates a new
// number; the other constructor takes over a result, which may be null, since BN_free accepts
// that. Code that gets .p only borrows it.
struct Bn {
    BIGNUM* p = nullptr;
    explicit Bn(const char* hex) { BN_hex2bn(&p, hex); }
    explicit Bn(BIGNUM* b) : p(b) {}
    ~Bn() { BN_free(p); }
    std::string Hex() const
    {
        char* t = BN_bn2hex(p);
        std::string s = t;
        OPENSSL_free(t);
        return s;
    }
};

// ASSERT_TRUE needs a function that returns void. When it fails it leaves only this helper, and
// the calling test goes on.
void StartRfcClient(vq_srp6_client& c)
{
    const std::vector<std::uint8_t> a = FromHex(kA_secret);
    ASSERT_TRUE(c.init_user_password_with_a("alice", "password123", "1024", a.data(), a.size()));
}

} // namespace

TEST(NetSrp6, Rfc5054AppendixB)
{
    vq_srp6_client c;
    StartRfcClient(c);
    string_piece A;
    ASSERT_TRUE(c.get_A(A));
    EXPECT_EQ(std::string(A.data, A.size), kA);

    const vqnet::srp_group* group = vqnet::srp_group_by_name("1024");
    ASSERT_NE(group, nullptr);
    Bn a_num(kA), b_num(kB);
    Bn u(vqnet::srp_hash_padded(group->N, a_num.p, b_num.p));
    ASSERT_NE(u.p, nullptr);
    EXPECT_EQ(u.Hex(), kU);

    string_piece M1;
    // sizeof counts the closing NUL, so 1 is taken off to pass the hex digits alone.
    ASSERT_TRUE(c.get_M1(string_piece(kB, sizeof kB - 1), string_piece(kSalt, sizeof kSalt - 1), M1));
    EXPECT_EQ(std::string(M1.data, M1.size), kM1);

    string_piece key;
    EXPECT_FALSE(c.get_key(key)); // nothing before the device's proof
    // Three wrong proofs in turn: the last digit changed, one digit short, and lowercase. None of
    // them spoils the state, since the right proof is still accepted afterwards.
    EXPECT_FALSE(c.authenticated(string_piece("C7C5F8B70B60EE080F5F47891470BBA8146958E4", 40)));
    EXPECT_FALSE(c.authenticated(string_piece(kM2, 39)));
    EXPECT_FALSE(c.authenticated(string_piece("c7c5f8b70b60ee080f5f47891470bba8146958e5", 40))); // exact bytes only
    ASSERT_TRUE(c.authenticated(string_piece(kM2, 40)));

    // Key bytes are S's bytes, IV bytes come from S's text reversed; the rest stays zero.
    string_piece k, iv;
    // S has 128 bytes, so bytes 128 to 1023 of both buffers have to be zero.
    ASSERT_TRUE(c.get_key_iv(k, iv));
    ASSERT_EQ(k.size, 1024u);
    ASSERT_EQ(iv.size, 1024u);
    const std::vector<std::uint8_t> s_bytes = FromHex(kS);
    EXPECT_EQ(Upper(ToHex(reinterpret_cast<const std::uint8_t*>(k.data), s_bytes.size())), kS);
    std::string reversed(kS);
    // The digits are reversed, not the bytes: S ends in 5A, so the IV starts with A5. The literal
    // below pins the first 16 bytes independently of this reversal.
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(Upper(ToHex(reinterpret_cast<const std::uint8_t*>(iv.data), 16)), "A5E686ACEFF964A8EDE92B474E7D643C");
    EXPECT_EQ(Upper(ToHex(reinterpret_cast<const std::uint8_t*>(iv.data), s_bytes.size())), reversed);
    for (std::size_t i = s_bytes.size(); i < 1024; ++i) {
        ASSERT_EQ(k.data[i], 0) << i;
        ASSERT_EQ(iv.data[i], 0) << i;
    }

    // The mode only selects how much key get_key returns, so it can be changed after the exchange
    // without repeating it.
    c.set_mode(4);
    ASSERT_TRUE(c.get_key(key));
    EXPECT_EQ(key.size, 32u);
    c.set_mode(2);
    ASSERT_TRUE(c.get_key(key));
    EXPECT_EQ(key.size, 1024u);

    // A new start clears the key material.
    StartRfcClient(c);
    EXPECT_FALSE(c.get_key(key));
}

TEST(NetSrp6, IdentityAndStartRefusals)
{
    EXPECT_EQ(vqnet::srp6_identity(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(vqnet::srp6_identity("admin"), "8C6976E5B5410415BDE908BD4DEE15DFB167A9C873FC4BB8A81F6F2AB448A918");

    vq_srp6_client c;
    string_piece A;
    EXPECT_FALSE(c.get_A(A));
    // An empty identity, a null password and an unknown group name each stop the start, and none
    // of them leaves an A behind for get_A to return. A null password is refused, while an empty
    // one is valid further down.
    EXPECT_FALSE(c.init_user_password("", "pw", "1024"));
    EXPECT_FALSE(c.init_user_password("id", nullptr, "1024"));
    EXPECT_FALSE(c.init_user_password("id", "pw", "2048"));
    EXPECT_FALSE(c.get_A(A));
    ASSERT_TRUE(c.init_user_password(vqnet::srp6_identity("admin"), "", "1024")); // an empty password is allowed
    ASSERT_TRUE(c.get_A(A));
    const std::string first(A.data, A.size);
    ASSERT_TRUE(c.init_user_password(vqnet::srp6_identity("admin"), "", "1024"));
    ASSERT_TRUE(c.get_A(A));
    EXPECT_NE(std::string(A.data, A.size), first); // a fresh secret each start
}

TEST(NetSrp6, DeviceValuesThatFailTheStep)
{
    const vqnet::srp_group* group = vqnet::srp_group_by_name("1024");
    ASSERT_NE(group, nullptr);
    // A Bn frees its number, but N belongs to the group, so a duplicate is wrapped.
    Bn n_copy(BN_dup(group->N));
    const std::string N_text = n_copy.Hex();
    // 0, N and 2N are all zero modulo N, and SRP-6 requires the client to give up on such a B. The
    // 2N case shows that comparing B with 0 and N alone would not be enough.
    Bn two_n(BN_new());
    BN_lshift1(two_n.p, group->N);
    const struct {
        const char* what;
        std::string B, salt;
    } cases[] = {
        {"B = 0", "00", kSalt},
        {"B = N", N_text, kSalt},
        {"B = 2N", two_n.Hex(), kSalt},
        {"B not hex", std::string(kB).replace(10, 1, "G"), kSalt},
        {"B empty", "", kSalt},
        {"salt empty", kB, ""},
        {"salt not hex", kB, "BEB2537 9"},
    };
    for (const auto& c : cases) {
        vq_srp6_client client;
        StartRfcClient(client);
        string_piece M1;
        EXPECT_FALSE(client.get_M1(Piece(c.B), Piece(c.salt), M1)) << c.what;
        string_piece key;
        // Even the proof that is right for the RFC values must be refused here, since the client
        // never got as far as an M1 of its own.
        EXPECT_FALSE(client.authenticated(string_piece(kM2, 40))) << c.what;
        EXPECT_FALSE(client.get_key(key)) << c.what;
    }
}

// Rebuilds both proofs by hand with SHA-1, so the helpers are checked against the byte layout
// itself and not only against one known result.
TEST(NetSrp6, ProofEdgeCases)
{
    const vqnet::srp_group* group = vqnet::srp_group_by_name("1024");
    ASSERT_NE(group, nullptr);
    const BIGNUM* N = group->N;
    Bn A(kA), B(kB), S(kS);
    // The number is just 1, so in the block it becomes 127 zero bytes and one 01, whatever the
    // length of the salt text was.
    Bn salt("00000001"); // leading zero bytes are lost in the number and padded back

    // M1 by its definition, over a block of 20 + 20 + 512 bytes; g = 2 as the single byte 02.
    std::vector<std::uint8_t> padN(128);
    BN_bn2binpad(N, padN.data(), 128);
    std::uint8_t hn[20], hg[20], hi[20];
    const std::uint8_t g_byte = 2;
    // N is hashed at its full 128 bytes but g as one byte. Padding g to 128 bytes as well would
    // give another hash and another M1.
    SHA1(padN.data(), padN.size(), hn);
    SHA1(&g_byte, 1, hg);
    SHA1(reinterpret_cast<const std::uint8_t*>("ID"), 2, hi);
    std::vector<std::uint8_t> block;
    for (int i = 0; i < 20; ++i)
        block.push_back(hn[i] ^ hg[i]);
    block.insert(block.end(), hi, hi + 20);
    // The order salt, A, B, S is part of the definition, and each is padded to the 128 bytes of N.
    // S goes in as it is, not hashed first.
    for (const BIGNUM* x : {salt.p, A.p, B.p, S.p}) {
        std::vector<std::uint8_t> p(128);
        BN_bn2binpad(x, p.data(), 128);
        block.insert(block.end(), p.begin(), p.end());
    }
    ASSERT_EQ(block.size(), 20u + 20u + 512u);
    std::uint8_t want_m1[20];
    SHA1(block.data(), block.size(), want_m1);
    Bn m1(SRC_Calc_M1(N, group->g, "ID", salt.p, A.p, B.p, S.p));
    ASSERT_NE(m1.p, nullptr);
    std::vector<std::uint8_t> got(20);
    // A digest that starts with zero bytes loses them as a number; padding to 20 bytes restores
    // them, so the comparison does not depend on the digest's value.
    BN_bn2binpad(m1.p, got.data(), 20);
    EXPECT_EQ(ToHex(got), ToHex(want_m1, 20));

    // M2 hashes a block of 384 bytes.
    std::vector<std::uint8_t> block2;
    // M1 is padded like the other numbers, so its 20 bytes follow 108 zero bytes.
    for (const BIGNUM* x : {A.p, m1.p, S.p}) {
        std::vector<std::uint8_t> p(128);
        BN_bn2binpad(x, p.data(), 128);
        block2.insert(block2.end(), p.begin(), p.end());
    }
    ASSERT_EQ(block2.size(), 384u);
    std::uint8_t want_m2[20];
    SHA1(block2.data(), block2.size(), want_m2);
    Bn m2(SRC_Calc_M2(N, A.p, m1.p, S.p));
    ASSERT_NE(m2.p, nullptr);
    BN_bn2binpad(m2.p, got.data(), 20);
    EXPECT_EQ(ToHex(got), ToHex(want_m2, 20));

    // An A equal to N (another object) or larger makes both proofs fail.
    Bn n_copy(BN_dup(N));
    Bn bigger(BN_dup(N));
    BN_add_word(bigger.p, 1);
    // Both are refused by value: n_copy equals N though it is another object, and bigger is N + 1.
    for (const BIGNUM* bad : {n_copy.p, bigger.p}) {
        EXPECT_EQ(SRC_Calc_M1(N, group->g, "ID", salt.p, bad, B.p, S.p), nullptr);
        EXPECT_EQ(SRC_Calc_M2(N, bad, m1.p, S.p), nullptr);
    }
    // N itself, the same object, passes the comparison.
    Bn with_n(SRC_Calc_M2(N, N, m1.p, S.p));
    EXPECT_NE(with_n.p, nullptr);
}

// Checks the layout field by field, since the peer finds each text by the length in front of it.
TEST(NetSrp6, ClientMessages)
{
    const std::string identity = vqnet::srp6_identity("admin");
    const std::vector<std::uint8_t> start = vqnet::build_srp_start(string_piece(kA, sizeof kA - 1), identity, 5);
    const vqnet::MsgHeadWrap h = vqnet::MsgHeadWrap::read(start.data());
    const std::size_t a_len = sizeof kA - 1;
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.main, 10000);
    EXPECT_EQ(h.sub, 10001);
    EXPECT_EQ(h.seq, 5u);
    // The 78 is made up of two u32 fields (8), the NUL after A (1), the identity's length field
    // (4) and the identity with its NUL (65). The first u32 repeats the whole body size; the text
    // lengths count the NUL.
    EXPECT_EQ(h.size, a_len + 78); // the identity always has 64 characters
    ASSERT_EQ(start.size(), 16 + h.size);
    const std::uint8_t* body = start.data() + 16;
    EXPECT_EQ(vqnet::load_u32(body), h.size);
    EXPECT_EQ(vqnet::load_u32(body + 4), a_len + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + 8)), kA);
    EXPECT_EQ(vqnet::load_u32(body + 8 + a_len + 1), 65u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + 8 + a_len + 5)), identity);

    const std::vector<std::uint8_t> proof = vqnet::build_srp_proof(string_piece(kM1, 40), 6);
    const vqnet::MsgHeadWrap p = vqnet::MsgHeadWrap::read(proof.data());
    EXPECT_EQ(p.sub, 10002);
    // The body is two u32 fields and 40 digits with their NUL: 4 + 4 + 41 = 49.
    EXPECT_EQ(p.size, 49u);
    EXPECT_EQ(vqnet::load_u32(proof.data() + 16), 49u);
    EXPECT_EQ(vqnet::load_u32(proof.data() + 20), 41u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(proof.data() + 24)), kM1);
}

namespace {

// Builds a reply body: 4 zero bytes, the length v of B with its NUL, B, 4 zero bytes, and the salt
// with its NUL. "ABCD" and "0102" give v = 5 and 22 bytes. v_override is signed and 64 bits wide
// so that -1 can mean the true length while 0 and 0xFFFFFFF0 remain usable as false ones.
std::vector<std::uint8_t> StartReply(const std::string& B, const std::string& salt, std::int64_t v_override = -1)
{
    std::vector<std::uint8_t> body(8, 0);
    vqnet::store_u32(body.data() + 4, static_cast<std::uint32_t>(v_override >= 0 ? v_override : B.size() + 1));
    body.insert(body.end(), B.begin(), B.end());
    body.push_back(0);
    body.insert(body.end(), 4, 0);
    body.insert(body.end(), salt.begin(), salt.end());
    body.push_back(0);
    return body;
}

} // namespace

TEST(NetSrp6, MalformedDeviceReplies)
{
    std::string B, salt, M2;
    const std::vector<std::uint8_t> good = StartReply("ABCD", "0102");
    // This reply is accepted although the 4 bytes before the salt are zero, so the salt's end is
    // found by its NUL and not by a length there.
    ASSERT_TRUE(vqnet::parse_srp_start_reply(good.data(), good.size(), &B, &salt));
    EXPECT_EQ(B, "ABCD");
    EXPECT_EQ(salt, "0102");

    std::vector<std::uint8_t> no_salt_nul = good;
    no_salt_nul.pop_back();
    std::vector<std::uint8_t> no_b_nul = StartReply("ABCD", "0102", 4); // the NUL falls outside v
    // Each body breaks one rule of the format. The huge v lies so close to the 32-bit limit that
    // adding 16 would wrap to 0, so a bounds check done by 32-bit addition could let it through.
    const struct {
        const char* what;
        std::vector<std::uint8_t> body;
    } starts[] = {
        {"v past the body", StartReply("ABCD", "0102", 1000)},
        {"v huge", StartReply("ABCD", "0102", 0xFFFFFFF0)},
        {"v of 0", StartReply("ABCD", "0102", 0)},
        {"B without NUL in v", no_b_nul},
        {"salt without NUL", no_salt_nul},
        {"B not hex", StartReply("AB-D", "0102")},
        {"salt not hex", StartReply("ABCD", "01x2")},
        {"empty salt", StartReply("ABCD", "")},
        {"empty B", StartReply("", "0102")},
        {"under 8 bytes", std::vector<std::uint8_t>(7, 0)},
    };
    for (const auto& c : starts) {
        // The guard areas around the copy reveal a write outside the body; they say nothing about
        // reads, which is why the second call uses a plain block.
        vqnettest::Guarded g(c.body);
        EXPECT_FALSE(vqnet::parse_srp_start_reply(g.data(), g.size(), &B, &salt)) << c.what;
        EXPECT_TRUE(g.GuardsIntact()) << c.what;
        // The same bytes in a block of exactly their size: an over-read shows under a sanitizer.
        std::vector<std::uint8_t> exact = c.body;
        EXPECT_FALSE(vqnet::parse_srp_start_reply(exact.data(), exact.size(), &B, &salt)) << c.what;
    }

    std::vector<std::uint8_t> proof(8, 0);
    const std::string m2 = kM2;
    proof.insert(proof.end(), m2.begin(), m2.end());
    proof.push_back(0);
    ASSERT_TRUE(vqnet::parse_srp_proof_reply(proof.data(), proof.size(), &M2));
    EXPECT_EQ(M2, kM2);
    std::vector<std::uint8_t> unterminated(proof.begin(), proof.end() - 1);
    EXPECT_FALSE(vqnet::parse_srp_proof_reply(unterminated.data(), unterminated.size(), &M2));
    std::vector<std::uint8_t> not_hex = proof;
    // Offset 10 is the third digit of M2, after the 8 leading bytes.
    not_hex[10] = 'Z';
    EXPECT_FALSE(vqnet::parse_srp_proof_reply(not_hex.data(), not_hex.size(), &M2));
    // Exactly the 8 leading bytes, with no room left for a digit or a NUL.
    std::vector<std::uint8_t> tiny(8, 0);
    EXPECT_FALSE(vqnet::parse_srp_proof_reply(tiny.data(), tiny.size(), &M2));
}

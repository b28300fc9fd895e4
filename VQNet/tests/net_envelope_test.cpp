// AES-256-GCM against the published GCM test vectors (Test Case 16), the mode-4 and mode-2
// envelopes (layout, tampering, the digest's coverage), AES-128-OFB against NIST SP
// 800-38A, and the table of malformed envelopes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "net_test_util.h"
#include "vq_common/aes_256_gcm.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_envelope.h"
#include "vq_common/vq_msg_head.h"

using gcm = pj::crypto::aes_256_gcm;
using vqnettest::FromHex;
using vqnettest::ToHex;

namespace {

// Shared inputs for the NetGcm tests: a 32-byte key, 60 bytes of plain text, 20 bytes of AAD and a
// 12-byte IV. The plain text is not a multiple of the 16-byte AES block, so the short last block
// is exercised too.
const std::vector<std::uint8_t> kTc16Key =
    FromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const std::vector<std::uint8_t> kTc16Plain =
    FromHex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
const std::vector<std::uint8_t> kTc16Aad = FromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
const std::vector<std::uint8_t> kTc16Iv = FromHex("cafebabefacedbaddecaf888");
// Cipher text and tag stay lower-case hex strings, so a test can join them with the IV in the
// order it needs before decoding.
const std::string kTc16Cipher = "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                                "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662";
const std::string kTc16Tag = "76fc6ece0f4e1768cddf8853bb2d551b";

// Builds a whole message: a 16-byte head, the extension the head asks for, then body_len bytes.
// The size field holds only body_len. The fill starts at offset 16, so extension bytes get the
// pattern as well; it depends on the position (offset 16 gives 16 * 13 + 5 = 213), so moved or
// swapped bytes show up in a comparison.
std::vector<std::uint8_t> MakeMessage(std::uint16_t main, std::uint32_t body_len, std::uint32_t seq,
                                      std::uint8_t flags = 0)
{
    vqnet::MsgHeadWrap h;
    h.flags = flags;
    h.main = main;
    h.sub = 7;
    h.size = body_len;
    h.seq = seq;
    std::vector<std::uint8_t> m(16 + h.extension_length() + body_len);
    h.write(m.data());
    for (std::size_t i = 16; i < m.size(); ++i)
        m[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return m;
}

// Fixed key material, the same in every run. The byte patterns wrap modulo 256 and differ between
// key and iv, so mixing up the two buffers changes the result. The envelope_keys are built from
// pointers into these vectors, so the Keys object has to outlive their use.
struct Keys {
    std::vector<std::uint8_t> key = std::vector<std::uint8_t>(1024);
    std::vector<std::uint8_t> iv = std::vector<std::uint8_t>(1024);
    Keys()
    {
        for (std::size_t i = 0; i < 1024; ++i) {
            key[i] = static_cast<std::uint8_t>(i * 7 + 1);
            iv[i] = static_cast<std::uint8_t>(i * 11 + 3);
        }
    }
    // Mode 4 takes a 32-byte key and no IV from the caller, because the IV travels inside the
    // sealed message.
    vqnet::envelope_keys gcm_keys() const { return {key.data(), 32, nullptr, 0}; }
    vqnet::envelope_keys ofb_keys() const { return {key.data(), 1024, iv.data(), 1024}; }
};

// Seals into a buffer of exactly sealed_length() bytes, so a wrong length prediction shows as a
// mismatch with the returned count. The check is an EXPECT because gtest's fatal ASSERT cannot be
// used in a function that returns a value; after a failure the buffer is still returned and the
// calling test goes on.
std::vector<std::uint8_t> Seal(int mode, const std::vector<std::uint8_t>& inner, std::uint32_t seq,
                               const vqnet::envelope_keys& keys)
{
    std::vector<std::uint8_t> out(vqnet::sealed_length(mode, inner.size()));
    vqnet::wire_error err;
    const std::size_t n = vqnet::seal_message(mode, inner.data(), inner.size(), seq, keys, out.data(), out.size(), &err);
    EXPECT_EQ(n, out.size()) << vqnet::wire_error_text(err);
    return out;
}

} // namespace

TEST(NetGcm, DecryptsTestCase16LaidOutAsCipherIvTag)
{
    // 60 bytes of cipher text, 12 of IV and 16 of tag make 88 bytes. The IV sits between the other
    // two, so it has to be inserted here.
    const std::vector<std::uint8_t> sealed = FromHex(kTc16Cipher + ToHex(kTc16Iv) + kTc16Tag);
    std::vector<std::uint8_t> out(sealed.size());
    const std::size_t n = gcm::decrypt(kTc16Key.data(), 32, sealed.data(), sealed.size(), out.data(), out.size(),
                                       {{kTc16Aad.data(), kTc16Aad.size()}});
    ASSERT_EQ(n, kTc16Plain.size());
    EXPECT_EQ(ToHex(out.data(), n), ToHex(kTc16Plain));

    // The same with the AAD split in two pieces and an empty piece in between.
    std::vector<std::uint8_t> in_place = sealed;
    // Input and output are the same buffer here, which covers decryption in place. The pieces of
    // 7, 0 and 13 bytes must authenticate like the single 20-byte AAD, so only their concatenation
    // counts, and a null piece of length 0 is accepted.
    EXPECT_EQ(gcm::decrypt(kTc16Key.data(), 32, in_place.data(), in_place.size(), in_place.data(), in_place.size(),
                           {{kTc16Aad.data(), 7}, {nullptr, 0}, {kTc16Aad.data() + 7, kTc16Aad.size() - 7}}),
              kTc16Plain.size());
    // Only the first 60 bytes are plain text; what is left in the 28 bytes behind them is not
    // checked.
    EXPECT_EQ(ToHex(in_place.data(), kTc16Plain.size()), ToHex(kTc16Plain));

    // Known IV: the encryption gives the test vector's cipher text and tag.
    std::vector<std::uint8_t> enc(gcm::encrypt_out_len(kTc16Plain.size()));
    ASSERT_EQ(gcm::encrypt_with_iv(kTc16Key.data(), 32, kTc16Iv.data(), kTc16Plain.data(), kTc16Plain.size(),
                                   enc.data(), enc.size(), {{kTc16Aad.data(), kTc16Aad.size()}}),
              enc.size());
    // Comparing all 88 bytes also pins where encryption puts the IV and the tag.
    EXPECT_EQ(ToHex(enc), ToHex(sealed));
}

TEST(NetGcm, RefusesWrongInputs)
{
    const std::vector<std::uint8_t> sealed = FromHex(kTc16Cipher + ToHex(kTc16Iv) + kTc16Tag);
    std::vector<std::uint8_t> out(sealed.size());
    const gcm::aad aad{kTc16Aad.data(), kTc16Aad.size()};
    // Wrong AAD, wrong key length, 28 bytes or less, output too small, tag changed.
    EXPECT_EQ(gcm::decrypt(kTc16Key.data(), 32, sealed.data(), sealed.size(), out.data(), out.size()), 0u);
    EXPECT_EQ(gcm::decrypt(kTc16Key.data(), 16, sealed.data(), sealed.size(), out.data(), out.size(), {aad}), 0u);
    // 28 bytes are just the IV and the tag with no cipher text. Since 0 is the failure result, an
    // empty plain text could not be told from an error.
    EXPECT_EQ(gcm::decrypt(kTc16Key.data(), 32, sealed.data(), 28, out.data(), out.size(), {aad}), 0u);
    // The plain text needs 60 bytes, so 59 is the largest output size that must still be refused.
    EXPECT_EQ(gcm::decrypt(kTc16Key.data(), 32, sealed.data(), sealed.size(), out.data(), 59, {aad}), 0u);
    std::vector<std::uint8_t> bad = sealed;
    bad.back() ^= 1;
    EXPECT_EQ(gcm::decrypt(kTc16Key.data(), 32, bad.data(), bad.size(), out.data(), out.size(), {aad}), 0u);
    // Encryption adds 28 bytes, so 60 bytes need 88; a limit of 87 is one short.
    EXPECT_EQ(gcm::encrypt(kTc16Key.data(), 32, kTc16Plain.data(), kTc16Plain.size(), out.data(),
                           kTc16Plain.size() + 27),
              0u);
    EXPECT_EQ(gcm::encrypt_out_len(0), 28u);
    EXPECT_EQ(gcm::encrypt_out_len(100), 128u);
    EXPECT_EQ(gcm::decrypt_out_len(128), 100u);
    EXPECT_EQ(gcm::decrypt_out_len(28), 0u);
    // Two encryptions of the same text draw different IVs.
    std::vector<std::uint8_t> a(88), b(88);
    ASSERT_EQ(gcm::encrypt(kTc16Key.data(), 32, kTc16Plain.data(), 60, a.data(), a.size()), 88u);
    ASSERT_EQ(gcm::encrypt(kTc16Key.data(), 32, kTc16Plain.data(), 60, b.data(), b.size()), 88u);
    EXPECT_NE(ToHex(a), ToHex(b));
}

// OFB XORs the data with a key stream made from key and IV alone, so one function both encrypts
// and decrypts. The second call restores the text only if it starts again from the same IV, with
// no stream position carried over from the first.
TEST(NetOfb, NistSp80038aF41AndF42)
{
    const std::vector<std::uint8_t> key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::vector<std::uint8_t> iv = FromHex("000102030405060708090a0b0c0d0e0f");
    const std::string plain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                              "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
    const std::string cipher = "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
                               "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e";
    std::vector<std::uint8_t> data = FromHex(plain); // F.4.1 encrypt
    ASSERT_TRUE(vqnet::aes_128_ofb_apply(key.data(), iv.data(), data.data(), data.size()));
    EXPECT_EQ(ToHex(data), cipher);
    ASSERT_TRUE(vqnet::aes_128_ofb_apply(key.data(), iv.data(), data.data(), data.size())); // F.4.2 decrypt
    EXPECT_EQ(ToHex(data), plain);
}

TEST(NetEnvelope, Mode4LayoutAndRoundTrip)
{
    const Keys k;
    const std::vector<std::uint8_t> inner = MakeMessage(1234, 50, 77, 0x02);
    const std::vector<std::uint8_t> sealed = Seal(4, inner, 9, k.gcm_keys());
    // Head, clear block, cipher text as long as the inner message, then IV and tag. An inner
    // message of 66 bytes would give 16 + 272 + 66 + 28 = 382.
    ASSERT_EQ(sealed.size(), 16 + 272 + inner.size() + 28);
    const vqnet::MsgHeadWrap outer = vqnet::MsgHeadWrap::read(sealed.data());
    EXPECT_EQ(outer.flags, 0);
    EXPECT_EQ(outer.main, vqnet::kMainEnvelope);
    EXPECT_EQ(outer.size, 272 + inner.size() + 28);
    // The outer sequence number is the 9 passed to Seal, not the 77 in the inner head; the block
    // repeats it at offset 4.
    EXPECT_EQ(outer.seq, 9u);
    const std::uint8_t* block = sealed.data() + 16;
    EXPECT_EQ(vqnet::load_u32(block), 272u);
    EXPECT_EQ(vqnet::load_u32(block + 4), 9u);
    // The cipher length field counts the IV and the tag as well as the cipher text.
    EXPECT_EQ(vqnet::load_u32(block + 8), inner.size() + 28);
    // The marker is eight characters including two trailing spaces, with no terminator, so the
    // string is built with an explicit length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 16), 8), "TEDDV1  ");
    EXPECT_EQ(vqnet::load_u32(block + 24), 4u);
    // The rest of the block must be zero. ASSERT stops at the first bad byte instead of reporting
    // up to 244 of them.
    for (std::size_t i = 28; i < 272; ++i)
        ASSERT_EQ(block[i], 0) << i;

    vqnettest::Guarded g(sealed);
    // open_message decrypts within the buffer it is given and reports the inner message as an
    // offset and a length into it. The last argument is the room at the destination, here 1 MiB; a
    // longer inner message is refused.
    const vqnet::opened_message r = vqnet::open_message(4, g.data(), g.size(), k.gcm_keys(), 1 << 20);
    ASSERT_EQ(r.error, vqnet::wire_error::ok) << vqnet::wire_error_text(r.error);
    ASSERT_EQ(r.length, inner.size());
    std::vector<std::uint8_t> want = inner;
    // The inner flags were 0x02, so 0x02 & 0xFC leaves 0x00. All other bytes must come back
    // unchanged.
    want[0] &= 0xFC; // the inner head's protection bits are cleared
    EXPECT_EQ(ToHex(g.data() + r.offset, r.length), ToHex(want));
    EXPECT_TRUE(g.GuardsIntact());
}

// The outer head and the block travel unencrypted, yet a change in them must fail like a change in
// the cipher text, so both have to be part of the AAD. The length fields are left out of the table
// because bad values there are refused earlier with their own errors, as the table of malformed
// envelopes shows.
TEST(NetEnvelope, Mode4RefusesAnyChangedByte)
{
    const Keys k;
    const std::vector<std::uint8_t> inner = MakeMessage(55, 30, 1);
    const std::vector<std::uint8_t> sealed = Seal(4, inner, 3, k.gcm_keys());
    // The offsets follow the mode-4 layout: the cipher text starts at 16 + 272 = 288, the IV
    // follows it, and the tag starts 12 bytes after the IV. So iv_at + 12 + 15 is the last byte of
    // the message.
    const std::size_t cipher_at = 16 + 272;
    const std::size_t iv_at = cipher_at + inner.size();
    const struct {
        const char* what;
        std::size_t offset;
    } cases[] = {
        {"outer ack", 2}, {"outer sub", 6}, {"outer seq", 12}, {"block seq", 16 + 4},
        {"block marker", 16 + 17}, {"block mode", 16 + 24}, {"block event", 16 + 28}, {"block tail", 16 + 271},
        {"cipher first", cipher_at}, {"cipher last", iv_at - 1}, {"IV", iv_at + 3}, {"tag", iv_at + 12 + 15},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so exactly one bit differs from the valid message.
        std::vector<std::uint8_t> bad = sealed;
        bad[c.offset] ^= 0x40;
        vqnettest::Guarded g(bad);
        EXPECT_EQ(vqnet::open_message(4, g.data(), g.size(), k.gcm_keys(), 1 << 20).error,
                  vqnet::wire_error::auth_failed)
            << c.what;
        EXPECT_TRUE(g.GuardsIntact()) << c.what;
    }
    // A wrong key fails the same way.
    std::vector<std::uint8_t> other_key(32, 1);
    std::vector<std::uint8_t> copy = sealed;
    EXPECT_EQ(vqnet::open_message(4, copy.data(), copy.size(), {other_key.data(), 32, nullptr, 0}, 1 << 20).error,
              vqnet::wire_error::auth_failed);
}

TEST(NetEnvelope, Mode2LayoutDigestCoverageAndRoundTrip)
{
    const Keys k;
    const std::vector<std::uint8_t> inner = MakeMessage(600, 100, 42, 0x0A);
    const std::vector<std::uint8_t> sealed = Seal(2, inner, 5, k.ofb_keys());
    // Mode 2 adds a fixed 416 bytes: the outer head and a 400-byte block. OFB keeps the length,
    // and the digest lies inside the block, so nothing follows the inner message.
    ASSERT_EQ(sealed.size(), 16 + 400 + inner.size());
    const vqnet::MsgHeadWrap outer = vqnet::MsgHeadWrap::read(sealed.data());
    EXPECT_EQ(outer.main, vqnet::kMainEnvelope);
    EXPECT_EQ(outer.size, 400 + inner.size());
    EXPECT_EQ(outer.seq, 5u);

    // Decrypted with the NIST-checked OFB, the block shows the digest over bytes 0-7,
    // 144-399 and the inner message, computed here with SHA-1 directly.
    std::vector<std::uint8_t> body(sealed.begin() + 16, sealed.end());
    // The outer head stays in clear and the key stream starts at the body. AES-128 takes 16 bytes
    // of key and 16 of IV, so the start of each 1024-byte buffer is what counts here.
    ASSERT_TRUE(vqnet::aes_128_ofb_apply(k.key.data(), k.iv.data(), body.data(), body.size()));
    EXPECT_EQ(vqnet::load_u32(body.data()), 400u);
    EXPECT_EQ(vqnet::load_u32(body.data() + 4), 5u);
    // Bytes 8 to 143 are left out because the digest text itself is stored there. The digest is
    // taken over the decrypted bytes, with the inner protection bits already cleared, so a sealer
    // has to clear them and hash before it encrypts.
    std::vector<std::uint8_t> covered(body.begin(), body.begin() + 8);
    covered.insert(covered.end(), body.begin() + 144, body.end());
    std::uint8_t md[SHA_DIGEST_LENGTH];
    SHA1(covered.data(), covered.size(), md);
    std::string want_text = ToHex(md, sizeof md);
    // The block carries the digest as upper-case hex, while ToHex gives lower case. The cast to
    // unsigned char keeps the argument in the range toupper accepts.
    for (char& c : want_text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The string is read up to the first zero byte, so this also proves that the 40 digits at
    // offsets 8 to 47 are followed by a terminator at 48. The zero check below therefore starts at
    // 8 + 41 = 49.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data() + 8)), want_text);
    for (std::size_t i = 8 + 41; i < 400; ++i)
        ASSERT_EQ(body[i], 0) << i;
    std::vector<std::uint8_t> want = inner;
    want[0] &= 0xFC;
    EXPECT_EQ(ToHex(body.data() + 400, inner.size()), ToHex(want));

    vqnettest::Guarded g(sealed);
    const vqnet::opened_message r = vqnet::open_message(2, g.data(), g.size(), k.ofb_keys(), 1 << 20);
    ASSERT_EQ(r.error, vqnet::wire_error::ok) << vqnet::wire_error_text(r.error);
    EXPECT_EQ(ToHex(g.data() + r.offset, r.length), ToHex(want));
    EXPECT_TRUE(g.GuardsIntact());

    // A changed byte of the inner message or of the covered block is a digest mismatch.
    for (std::size_t at : {16u + 4u, 16u + 200u, 16u + 400u + 20u}) {
        std::vector<std::uint8_t> bad = sealed;
        bad[at] ^= 1;
        EXPECT_EQ(vqnet::open_message(2, bad.data(), bad.size(), k.ofb_keys(), 1 << 20).error,
                  vqnet::wire_error::digest_mismatch)
            << at;
    }
}

TEST(NetEnvelope, Modes0And1AndOtherModes)
{
    const Keys k;
    const std::vector<std::uint8_t> inner = MakeMessage(31, 20, 8, 0x08);
    // Modes 0 and 1 work without keys, so an empty envelope_keys is enough. Mode 0 copies the
    // message unchanged.
    const std::vector<std::uint8_t> plain = Seal(0, inner, 1, {});
    EXPECT_EQ(plain, inner);
    std::vector<std::uint8_t> scrambled = Seal(1, inner, 1, {});
    // Mode 1 sets bit 0x02 in the flags: 0x08 becomes 0x0A. The length stays the same.
    EXPECT_EQ(scrambled[0], 0x0A);
    EXPECT_NE(scrambled, inner);
    const vqnet::opened_message r = vqnet::open_message(1, scrambled.data(), scrambled.size(), {}, 1 << 20);
    ASSERT_EQ(r.error, vqnet::wire_error::ok);
    // The flags byte is overwritten before the comparison, so this test says nothing about the
    // flags open_message leaves; every other byte must be restored.
    scrambled[0] = 0x08;
    EXPECT_EQ(scrambled, inner);

    std::vector<std::uint8_t> out(1024);
    vqnet::wire_error err;
    // Each refused call returns 0 and sets its own error. A mode-4 envelope needs at least 16 +
    // 272 + 28 = 316 bytes, so 100 gives no_room, and a length one below the head's total gives
    // bad_length.
    EXPECT_EQ(vqnet::seal_message(3, inner.data(), inner.size(), 1, k.gcm_keys(), out.data(), out.size(), &err), 0u);
    EXPECT_EQ(err, vqnet::wire_error::bad_mode);
    EXPECT_EQ(vqnet::seal_message(4, inner.data(), inner.size(), 1, {}, out.data(), out.size(), &err), 0u);
    EXPECT_EQ(err, vqnet::wire_error::no_key);
    EXPECT_EQ(vqnet::seal_message(4, inner.data(), inner.size(), 1, k.gcm_keys(), out.data(), 100, &err), 0u);
    EXPECT_EQ(err, vqnet::wire_error::no_room);
    EXPECT_EQ(vqnet::seal_message(0, inner.data(), inner.size() - 1, 1, {}, out.data(), out.size(), &err), 0u);
    EXPECT_EQ(err, vqnet::wire_error::bad_length);

    // A 10003 message met in mode 0 or 1 stays as it is.
    std::vector<std::uint8_t> env = Seal(4, inner, 1, k.gcm_keys());
    const std::vector<std::uint8_t> before = env;
    // The mode argument decides the handling, not the message number in the head: the envelope
    // comes back whole, with its full length, and no key is needed.
    const vqnet::opened_message as_is = vqnet::open_message(0, env.data(), env.size(), {}, 1 << 20);
    EXPECT_EQ(as_is.error, vqnet::wire_error::ok);
    EXPECT_EQ(as_is.length, env.size());
    EXPECT_EQ(env, before);
}

namespace {

// A mode-4 envelope with chosen block length and cipher length fields (tag not valid).
std::vector<std::uint8_t> RawGcmEnvelope(std::uint32_t body_len, std::uint32_t block_len, std::uint32_t cipher_len)
{
    std::vector<std::uint8_t> m(16 + body_len, 0);
    vqnet::MsgHeadWrap h;
    h.main = vqnet::kMainEnvelope;
    h.size = body_len;
    h.write(m.data());
    // The cipher length field ends at body offset 12, so a shorter body has no room for it.
    if (body_len >= 12) {
        vqnet::store_u32(m.data() + 16, block_len);
        vqnet::store_u32(m.data() + 24, cipher_len);
    }
    return m;
}

// A mode-2 envelope whose decrypted block length is `block_len`, encrypted under `k`.
std::vector<std::uint8_t> RawDigestEnvelope(const Keys& k, std::uint32_t body_len, std::uint32_t block_len,
                                            std::uint32_t inner_size)
{
    std::vector<std::uint8_t> m(16 + body_len, 0);
    vqnet::MsgHeadWrap h;
    h.main = vqnet::kMainEnvelope;
    h.size = body_len;
    h.write(m.data());
    vqnet::store_u32(m.data() + 16, block_len);
    // The inner head is written only where it fits. The sum is done in 64 bits, since a block_len
    // near 2^32 would wrap in 32 bits and pass the test.
    if (std::uint64_t{block_len} + 16 <= body_len) {
        vqnet::MsgHeadWrap in;
        in.main = 5;
        in.size = inner_size;
        in.write(m.data() + 16 + block_len);
    }
    // Only the body is encrypted, as the outer head must stay readable. The digest is left empty,
    // so the cases below must be refused on their lengths, before a digest comparison.
    vqnet::aes_128_ofb_apply(k.key.data(), k.iv.data(), m.data() + 16, body_len);
    return m;
}

} // namespace

TEST(NetEnvelope, MalformedEnvelopesAreRefusedInsideTheirRange)
{
    const Keys k;
    const std::vector<std::uint8_t> good_inner = MakeMessage(77, 64, 1);
    const std::vector<std::uint8_t> good4 = Seal(4, good_inner, 1, k.gcm_keys());
    const std::vector<std::uint8_t> good2 = Seal(2, good_inner, 1, k.ofb_keys());
    // 16 + 0x1000000 - 15 is 0x1000001 bytes. The head gives the matching body size, so only the
    // upper limit can be the reason for refusal.
    std::vector<std::uint8_t> huge(16 + 0x1000000 - 15, 0); // total 16 MiB + 1
    {
        vqnet::MsgHeadWrap h;
        h.main = vqnet::kMainEnvelope;
        h.size = static_cast<std::uint32_t>(huge.size() - 16);
        h.write(huge.data());
    }
    // dest is the room for the inner message, passed to open_message as its last argument.
    struct Case {
        const char* what;
        int mode;
        std::vector<std::uint8_t> msg;
        std::size_t dest;
        vqnet::wire_error want;
    };
    // Most values sit just past a limit. With a 400-byte body and a 272-byte block, 128 bytes are
    // left, so a cipher length of 129 is too long. In mode 2, 144 + 16 = 160 makes a 159-byte body
    // too short, and an inner size of 185 needs 201 bytes where 600 - 400 = 200 remain. The
    // oversized messages get 32 MiB of room, so the destination cannot cause their error.
    std::vector<Case> cases = {
        {"total over 16 MiB, mode 4", 4, huge, 1u << 25, vqnet::wire_error::bad_length},
        {"total over 16 MiB, mode 0", 0, huge, 1u << 25, vqnet::wire_error::bad_length},
        {"length short of the head's total", 4, std::vector<std::uint8_t>(good4.begin(), good4.end() - 1), 1 << 20,
         vqnet::wire_error::bad_length},
        {"mode 4 body under 272", 4, RawGcmEnvelope(271, 272, 100), 1 << 20, vqnet::wire_error::bad_block},
        {"mode 4 block length 271", 4, RawGcmEnvelope(400, 271, 100), 1 << 20, vqnet::wire_error::bad_block},
        {"mode 4 block length past the body", 4, RawGcmEnvelope(400, 401, 100), 1 << 20,
         vqnet::wire_error::bad_block},
        {"mode 4 block length huge", 4, RawGcmEnvelope(400, 0xFFFFFFFF, 100), 1 << 20, vqnet::wire_error::bad_block},
        {"mode 4 cipher length 28", 4, RawGcmEnvelope(400, 272, 28), 1 << 20, vqnet::wire_error::bad_cipher_length},
        {"mode 4 cipher length past the bytes left", 4, RawGcmEnvelope(400, 272, 129), 1 << 20,
         vqnet::wire_error::bad_cipher_length},
        {"mode 4 no bytes after the block", 4, RawGcmEnvelope(400, 400, 29), 1 << 20,
         vqnet::wire_error::bad_cipher_length},
        {"mode 4 inner too big for its destination", 4, good4, good_inner.size() - 1,
         vqnet::wire_error::inner_too_big},
        {"mode 2 L of 0", 2, RawDigestEnvelope(k, 600, 0, 0), 1 << 20, vqnet::wire_error::bad_block},
        {"mode 2 L of 143", 2, RawDigestEnvelope(k, 600, 143, 0), 1 << 20, vqnet::wire_error::bad_block},
        {"mode 2 L past the body", 2, RawDigestEnvelope(k, 600, 601, 0), 1 << 20, vqnet::wire_error::bad_block},
        {"mode 2 body too short for any envelope", 2, RawDigestEnvelope(k, 159, 144, 0), 1 << 20,
         vqnet::wire_error::bad_block},
        {"mode 2 inner head past the body", 2, RawDigestEnvelope(k, 600, 590, 0), 1 << 20,
         vqnet::wire_error::bad_inner},
        {"mode 2 inner body past the body", 2, RawDigestEnvelope(k, 600, 400, 185), 1 << 20,
         vqnet::wire_error::bad_inner},
        {"mode 2 inner too big for its destination", 2, good2, good_inner.size() - 1,
         vqnet::wire_error::inner_too_big},
        {"plain message too big for its destination", 0, good_inner, good_inner.size() - 1,
         vqnet::wire_error::inner_too_big},
    };
    for (const Case& c : cases) {
        vqnettest::Guarded g(c.msg);
        // Valid keys are passed even for malformed input, so no_key cannot hide the expected
        // error.
        const vqnet::envelope_keys keys = c.mode == 2 ? k.ofb_keys() : k.gcm_keys();
        EXPECT_EQ(vqnet::open_message(c.mode, g.data(), g.size(), keys, c.dest).error, c.want) << c.what;
        EXPECT_TRUE(g.GuardsIntact()) << c.what;
    }
}

// Password-protected private recordings: the primitives against published vectors, the
// protected ranges and check chain, opening with right, wrong and missing passwords,
// damage detection, and a cross-check with an independent Python implementation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "PrivateProtection.h"
#include "media_fixture.h"
#include "private_test_util.h"

using namespace privtest;
using vqtest::MediaFrame;
using vqtest::TempDir;

namespace {

// Checks password protection from the cipher routines up to whole files. The primitives are
// compared with published vectors and with Python first; later tests use those same routines,
// CheckRegister and EncryptedRange, to work out what a protected record must hold. The file tests
// write a recording with a password, change chosen bytes, and expect a certain result code from
// Open or ReadFrame: -4, -7, -8 or -9. RecordOffsets finds the records to change, and GopFrames
// gives the frames, whose order and sizes are built into several positions below. The last tests
// exchange files with a Python script and carry real media through a protected file.
constexpr uint64_t kT = 1700000000000000ULL;
const char* const kPassword = "correct horse";

// Turns pairs of hex digits into bytes; an empty string, which one of the check register cases
// uses, gives an empty result.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The digits are lower case because the results are compared as text with lower-case literals and
// with the hashes printed by the Python script.
std::string ToHex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Hashes payloads so that they can be compared with the script's dump, which prints one hash per
// frame instead of the bytes.
std::string Sha256Hex(const Bytes& data)
{
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return ToHex(md, len);
}

// The scripts are run from the source tree, so VQ_SOURCE_DIR must point at it when the tests are
// built.
std::string Script(const char* name) { return std::string(VQ_SOURCE_DIR) + "/play/recordfile/tests/" + name; }

// ---- Primitives against outside vectors ------------------------------------------------

TEST(PrivateProtectionPrimitives, Pbkdf2MatchesRfc7914)
{
    struct {
        const char* password;
        const char* salt;
        int iterations;
        const char* expect;
    } cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const auto& c : cases) {
        // The 64 bytes asked for are twice the 32-byte output of SHA-256, so the second derived
        // block and its counter are tested as well as the first.
        unsigned char out[64];
        ASSERT_TRUE(vqpriv::Pbkdf2Sha256(c.password, reinterpret_cast<const unsigned char*>(c.salt),
                                         std::strlen(c.salt), c.iterations, out, sizeof out));
        EXPECT_EQ(ToHex(out, sizeof out), c.expect) << c.password;
    }
}

// Four 16-byte blocks, shared by the CBC and OFB tests. More than one block is needed to show that
// the chaining from block to block is right.
const char* const kNistPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                               "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(PrivateProtectionPrimitives, Aes256CbcMatchesSp80038a)
{
    const Bytes key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    const std::string cipher = "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                               "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
    Bytes data = FromHex(kNistPlain); // F.2.5 CBC-AES256.Encrypt
    // The call overwrites its input, so the decryption below starts from the ciphertext just made
    // and must bring the plaintext back.
    ASSERT_TRUE(vqpriv::Aes256CbcInPlace(key.data(), iv.data(), data.data(), data.size(), true));
    EXPECT_EQ(ToHex(data.data(), data.size()), cipher);
    // F.2.6 CBC-AES256.Decrypt
    ASSERT_TRUE(vqpriv::Aes256CbcInPlace(key.data(), iv.data(), data.data(), data.size(), false));
    EXPECT_EQ(ToHex(data.data(), data.size()), kNistPlain);
    // The cipher works on whole blocks only.
    EXPECT_FALSE(vqpriv::Aes256CbcInPlace(key.data(), iv.data(), data.data(), 0, true));
    // A length of 0 and one of 17 are both refused. Callers therefore need a range that is a
    // multiple of 16 and not empty, which is why EncryptedRange leaves an odd remainder outside.
    EXPECT_FALSE(vqpriv::Aes256CbcInPlace(key.data(), iv.data(), data.data(), 17, true));
}

TEST(PrivateProtectionPrimitives, Aes128OfbMatchesSp80038a)
{
    const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = FromHex(kNistPlain);
    Bytes out(plain.size());
    // OFB writes to a separate buffer here, and its key has 16 bytes where the CBC cipher takes
    // 32.
    ASSERT_TRUE(vqpriv::Aes128Ofb(key.data(), iv.data(), plain.data(), out.data(), plain.size())); // F.4.1
    EXPECT_EQ(ToHex(out.data(), out.size()), "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
                                              "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e");
}

TEST(PrivateProtectionPrimitives, CheckRegisterIsCrc32WithoutInversions)
{
    // The usual CRC-32 is the register started from all ones, then inverted.
    const char* nine = "123456789";
    EXPECT_EQ(vqpriv::CheckRegister(0xFFFFFFFFu, reinterpret_cast<const unsigned char*>(nine), 9) ^ 0xFFFFFFFFu,
              0xCBF43926u);
    if (!vqtest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 not installed";
    // zlib.crc32(data, v) = ~register(~v, data), so register(x, data) = ~zlib.crc32(data, ~x).
    struct {
        uint32_t start;
        std::string hex;
    } cases[] = {{0, "00"}, {0, "5a4b466d49"}, {0x1234, "ffffffff00010203"}, {0xFFFFFFFFu, ""},
                 {0xDEADBEEFu, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"},
                 {0x0000BEEFu, "0102030405060708090a0b0c0d0e0f10111213141516171819"},
                 {0x89ABCDEFu, "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a596877869"}};
    // Longer runs, around the 16- and 64-byte steps of the fast path.
    std::vector<std::pair<uint32_t, std::string>> runs;
    // A fixed seed makes the data the same in every run. The byte is taken from bit 16 upwards
    // because the low bits of such a generator repeat after a short period.
    uint32_t seed = 12345;
    for (size_t len : {63u, 64u, 65u, 79u, 80u, 96u, 127u, 128u, 129u, 200u, 1000u, 4101u}) {
        Bytes data(len);
        for (auto& byte : data) {
            seed = seed * 1103515245u + 12345u;
            byte = static_cast<unsigned char>(seed >> 16);
        }
        // The start value of each run is the seed left over after its data was made, so each run
        // starts from a different register.
        runs.emplace_back(seed, ToHex(data.data(), data.size()));
    }
    // Each argument is the start value in decimal, a colon and the data in hex, and the script
    // prints one number per argument. Python integers have no fixed width, so both inversions are
    // masked to 32 bits.
    std::vector<std::string> argv = {
        "python3", "-c",
        "import sys, zlib\n"
        "for a in sys.argv[1:]:\n"
        "    x, h = a.split(':')\n"
        "    print(~zlib.crc32(bytes.fromhex(h), ~int(x) & 0xFFFFFFFF) & 0xFFFFFFFF)\n"};
    // The answers come back in the order of the arguments: first the cases, then the runs. The two
    // loops that read them must keep that order.
    for (const auto& c : cases)
        argv.push_back(std::to_string(c.start) + ":" + c.hex);
    for (const auto& r : runs)
        argv.push_back(std::to_string(r.first) + ":" + r.second);
    int status = -1;
    std::istringstream out(vqtest::RunCapture(argv, &status));
    ASSERT_EQ(status, 0);
    for (const auto& c : cases) {
        unsigned long expect = 0;
        ASSERT_TRUE(out >> expect) << c.hex;
        const Bytes data = FromHex(c.hex);
        EXPECT_EQ(expect, vqpriv::CheckRegister(c.start, data.data(), data.size())) << c.hex;
    }
    for (const auto& r : runs) {
        unsigned long expect = 0;
        ASSERT_TRUE(out >> expect);
        const Bytes data = FromHex(r.second);
        EXPECT_EQ(expect, vqpriv::CheckRegister(r.first, data.data(), data.size())) << data.size();
        // The table version is compared with zlib as well, so the next test can use it as the
        // measure for the fast one.
        EXPECT_EQ(expect, vqpriv::CheckRegisterPortable(r.first, data.data(), data.size())) << data.size();
    }
}

TEST(PrivateProtectionPrimitives, FastCheckRegisterAgreesWithTableAtEveryLength)
{
    Bytes data(1200);
    // The shifted index is mixed in so that the pattern does not simply repeat every 256 bytes.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>((i * 131) ^ (i >> 3));
    for (uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0x5A5AA5A5u})
        for (size_t offset : {0u, 1u, 7u})
            for (size_t len = 0; len + offset <= data.size(); len += (len < 300 ? 1 : 37))
                ASSERT_EQ(vqpriv::CheckRegister(start, data.data() + offset, len),
                          vqpriv::CheckRegisterPortable(start, data.data() + offset, len))
                    << start << " " << offset << " " << len;
}

// ---- Protected ranges and the check chain ----------------------------------------------

TEST(PrivateProtectionFrames, EncryptedRangeByTypeAndSize)
{
    struct {
        char type;
        size_t n;
        bool encrypted;
        size_t offset, length;
    } cases[] = {
        {'A', 20, true, 4, 16},  {'A', 16, true, 0, 16},  {'A', 10, true, 10, 0}, {'I', 300, true, 0, 256},
        {'I', 256, true, 0, 256}, {'I', 255, true, 15, 240}, {'I', 40, true, 8, 32}, {'I', 10, true, 10, 0},
        {'P', 300, false, 0, 0}, {'V', 300, false, 0, 0},  {'J', 300, false, 0, 0},
    };
    for (const auto& c : cases) {
        const vqpriv::CipherRange r = vqpriv::EncryptedRange(static_cast<uint8_t>(c.type), c.n);
        EXPECT_EQ(r.encrypted, c.encrypted) << c.type << c.n;
        EXPECT_EQ(r.offset, c.offset) << c.type << c.n;
        EXPECT_EQ(r.length, c.length) << c.type << c.n;
    }
}

// Offsets of every record in a file (from 56 up to the index).
std::vector<size_t> RecordOffsets(const Bytes& b)
{
    std::vector<size_t> out;
    // A cut-off file has index offset 0; its records are then followed to the end of the file.
    const uint64_t end = Get<uint64_t>(b, 16) ? Get<uint64_t>(b, 16) : b.size();
    for (size_t at = 56; at + 40 <= end;) {
        out.push_back(at);
        // The step uses the stored FrameSize, which in a protected record already includes the
        // 11-byte trailer. A record of 10 payload bytes takes 40 + 21 = 61, rounded up to 64.
        at += static_cast<size_t>(vq_padded_record_length(Get<uint32_t>(b, at + 12)));
    }
    return out;
}

TEST(PrivateProtectionFrames, StoredFramesEncryptOnlyTheirRangesAndCarryTheChain)
{
    TempDir dir;
    const std::vector<MediaFrame> frames = {SynthFrame('I', kT, 300),      SynthFrame('P', kT + 40, 10),
                                            SynthFrame('A', kT + 50, 20),  SynthFrame('P', kT + 80, 77),
                                            SynthFrame('V', kT + 120, 60), SynthFrame('I', kT + 160, 40),
                                            SynthFrame('P', kT + 200, 33)};
    WriteOptions opt;
    opt.password = kPassword;
    ASSERT_EQ(WriteRecording(dir.file("p.vq"), frames, opt), 0);
    const Bytes b = Slurp(dir.file("p.vq"));
    const std::vector<size_t> at = RecordOffsets(b);
    ASSERT_EQ(at.size(), frames.size());

    // Rebuilds the chain as the writer should have kept it. It has 16 bits although the register
    // has 32, because only the low half is stored and passed on.
    uint16_t chain = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const MediaFrame& f = frames[i];
        const char type = static_cast<char>(f.head().FrameType);
        const size_t n = f.head().FrameSize;
        const unsigned char* stored = b.data() + at[i];
        EXPECT_EQ(std::memcmp(stored, "ZKFe", 4), 0) << i;
        // The stored size grows by the trailer: 4 bytes of tag, 4 of length, 1 of version and 2 of
        // check value. The magic and the size are the only fields of the 40-byte head that differ
        // from the caller's frame.
        EXPECT_EQ(Get<uint32_t>(b, at[i] + 12), n + 11) << i;
        EXPECT_EQ(std::memcmp(stored + 4, f.bytes.data() + 4, 8), 0) << "type, codec, channel, flags, number";
        EXPECT_EQ(std::memcmp(stored + 16, f.bytes.data() + 16, 24), 0) << "times and media head";
        const vqpriv::CipherRange r = vqpriv::EncryptedRange(static_cast<uint8_t>(type), n);
        for (size_t k = 0; k < n; ++k) {
            const bool inside = r.encrypted && k >= r.offset && k < r.offset + r.length;
            if (!inside) {
                ASSERT_EQ(stored[40 + k], f.payload()[k]) << i << " byte " << k << " stays plain";
            }
        }
        // The plain bytes were checked one by one above; here the rest must differ from the
        // plaintext. memcmp finds any difference, so this proves only that the range was changed,
        // while reading the file back proves that it can be restored.
        if (r.length) {
            EXPECT_NE(std::memcmp(stored + 40 + r.offset, f.payload() + r.offset, r.length), 0) << i;
        }
        // Trailer: tag, 11, version 1, check value.
        const unsigned char* tail = stored + 40 + n;
        EXPECT_EQ(std::memcmp(tail, "ZKFt", 4), 0) << i;
        EXPECT_EQ(Get<uint32_t>(b, at[i] + 40 + n + 4), 11u);
        EXPECT_EQ(tail[8], 1);
        uint32_t check = 0;
        if (type == 'I') {
            chain = 0;
            check = vqpriv::CheckRegister(0, f.payload(), n);
        } else if (type == 'A') {
            check = vqpriv::CheckRegister(0, f.payload(), n);
        } else {
            check = vqpriv::CheckRegister(chain, f.payload(), n);
            chain = static_cast<uint16_t>(check);
        }
        EXPECT_EQ(Get<uint16_t>(b, at[i] + 40 + n + 9), static_cast<uint16_t>(check)) << i;
    }

    ProbeFile r;
    ASSERT_EQ(OpenRead(r, dir.file("p.vq"), kPassword), 0);
    std::vector<ReadFrameResult> got;
    EXPECT_EQ(ReadAll(r, got), -1);
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::memcmp(got[i].head.Magic, "ZKFm", 4), 0);
        // The reader undoes the protection completely: the magic is "ZKFm" again, the trailer is
        // gone and the size is that of the caller's frame.
        EXPECT_EQ(got[i].size, frames[i].length()) << "40 + FrameSize, without trailer or padding";
        EXPECT_EQ(got[i].payload, Bytes(frames[i].payload(), frames[i].payload() + frames[i].head().FrameSize)) << i;
        if (got[i].head.FrameType == 'A') {
            EXPECT_EQ(got[i].head.AudioHead.PackLen, 20) << "one pack per sound frame";
        }
    }
}

TEST(PrivateProtectionFrames, WorkedExampleSizesAndShortKeyFrames)
{
    TempDir dir;
    CVQPrivateRecordFile f;
    ASSERT_EQ(f.Open(dir.file("s.vq").c_str(), false, kPassword, false, nullptr, false, 0, nullptr, 0), 0);
    MediaFrame i100 = SynthFrame('I', kT, 100);
    const Bytes before = i100.bytes;
    int size = i100.length();
    ASSERT_EQ(f.WriteFrame(i100.bytes.data(), size, nullptr), 0);
    EXPECT_EQ(size, 152) << "40 + 111 rounded up to 8";
    EXPECT_EQ(i100.bytes, before) << "the caller's frame is never changed";

    MediaFrame i10 = SynthFrame('I', kT + 40, 10);
    size = i10.length();
    // Ten bytes hold no whole cipher block, so EncryptedRange gives length 0 and the frame is
    // refused with -8. The recording stays usable, as the P frame written next shows.
    EXPECT_EQ(f.WriteFrame(i10.bytes.data(), size, nullptr), -8) << "an I frame under 16 bytes cannot be protected";
    MediaFrame p10 = SynthFrame('P', kT + 80, 10);
    size = p10.length();
    EXPECT_EQ(f.WriteFrame(p10.bytes.data(), size, nullptr), 0) << "a short P frame is only checked";
    MediaFrame a10 = SynthFrame('A', kT + 90, 10);
    size = a10.length();
    EXPECT_EQ(f.WriteFrame(a10.bytes.data(), size, nullptr), -8);
    // The file is closed before it is read back, so that everything written has reached it.
    f.Close();
    const Bytes b = Slurp(dir.file("s.vq"));
    EXPECT_EQ(Get<uint32_t>(b, 56 + 12), 111u);
    ASSERT_EQ(RecordOffsets(b).size(), 2u) << "the refused frames were not written";
}

// ---- Opening ----------------------------------------------------------------------------

std::vector<MediaFrame> GopFrames()
{
    std::vector<MediaFrame> v;
    for (int g = 0; g < 3; ++g) {
        const uint64_t base = kT + 1000000ULL * g;
        v.push_back(SynthFrame('I', base, 400 + g));
        for (int k = 1; k < 8; ++k) {
            v.push_back(SynthFrame(k == 4 ? 'V' : 'P', base + 40000ULL * k, 50 + 9 * k));
            v.push_back(SynthFrame('A', base + 40000ULL * k + 10, 160));
        }
    }
    return v;
}

TEST(PrivateProtectionOpen, PasswordsAndIntegrity)
{
    TempDir dir;
    const std::vector<MediaFrame> frames = GopFrames();
    const backupspecialinfo_t back{};
    WriteOptions opt;
    opt.password = kPassword;
    ASSERT_EQ(WriteRecording(dir.file("p.vq"), frames, opt), 0);
    // The same options are used again with BackInfo added, so the two files differ in whether that
    // block is there.
    opt.backInfo = &back;
    ASSERT_EQ(WriteRecording(dir.file("pb.vq"), frames, opt), 0);
    const Bytes good = Slurp(dir.file("p.vq"));
    const uint64_t idx = Get<uint64_t>(good, 16);
    const std::vector<size_t> at = RecordOffsets(good);
    // The record of the first P frame after the V frame of the first group.
    const size_t pAt = at[9];
    ASSERT_EQ(good[pAt + 4], 'P');

    // A missing password gives -4; a wrong one, or a change to the header, the index or the final
    // block, gives -7. The positions are the first time in the index, its sixth entry, the head
    // info at 40, the salt at 24 and the last 16 bytes of the file. The first frame is hit at
    // payload byte 300, behind the 256 encrypted bytes, so that change is found by the check value
    // over the whole payload.
    struct {
        const char* name;
        const char* file;
        const char* password;
        std::function<void(Bytes&)> damage;
        int open;
    } cases[] = {
        {"right password", "p.vq", kPassword, nullptr, 0},
        {"right password with BackInfo", "pb.vq", kPassword, nullptr, 0},
        {"no password", "p.vq", nullptr, nullptr, -4},
        {"empty password", "p.vq", "", nullptr, -4},
        {"wrong password", "p.vq", "correct horsf", nullptr, -7},
        {"wrong password with BackInfo", "pb.vq", "x", nullptr, -7},
        {"index time changed", "p.vq", kPassword, [&](Bytes& b) { b[idx + 16] ^= 1; }, -7},
        {"last index entry changed", "p.vq", kPassword, [&](Bytes& b) { b[idx + 16 + 5 * 16 + 2] ^= 1; }, -7},
        {"head info changed", "p.vq", kPassword, [](Bytes& b) { b[45] ^= 0x10; }, -7},
        {"salt changed", "p.vq", kPassword, [](Bytes& b) { b[30] ^= 1; }, -7},
        {"final block changed", "p.vq", kPassword, [](Bytes& b) { b[b.size() - 3] ^= 1; }, -7},
        {"final block missing", "p.vq", kPassword, [](Bytes& b) { b.resize(b.size() - 16); }, -7},
        {"first frame damaged", "p.vq", kPassword, [](Bytes& b) { b[56 + 40 + 300] ^= 1; }, -7},
    };
    for (const auto& c : cases) {
        // The file is read afresh for each case, so damage does not carry over. An empty function
        // object means the file is used as it is.
        Bytes b = Slurp(dir.file(c.file));
        if (c.damage)
            c.damage(b);
        Spit(dir.file("t.vq"), b);
        ProbeFile f;
        const int rc = OpenRead(f, dir.file("t.vq"), c.password);
        EXPECT_EQ(rc, c.open) << c.name;
        if (rc != 0)
            continue;
        std::vector<ReadFrameResult> got;
        EXPECT_EQ(ReadAll(f, got), -1) << c.name;
        ASSERT_EQ(got.size(), frames.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i].payload, Bytes(frames[i].payload(), frames[i].payload() + frames[i].head().FrameSize))
                << c.name << " " << i;
    }

    // One changed byte of a P frame: that frame fails with -9, every other frame reads.
    Bytes b = good;
    // The changed byte is plain payload, and its frame is neither in the index nor the first one,
    // so Open still succeeds.
    b[pAt + 40 + 5] ^= 0x40;
    Spit(dir.file("pd.vq"), b);
    ProbeFile f;
    ASSERT_EQ(OpenRead(f, dir.file("pd.vq"), kPassword), 0);
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    int failures = 0, reads = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        int size = static_cast<int>(buf.size());
        const int rc = f.ReadFrame(buf.data(), size);
        // The frames behind it belong to the same chain, yet they must still read: one bad frame
        // may not spoil the rest of its group. The failed read also has to move on to the next
        // record, or the frame numbers would no longer match.
        if (i == 9) {
            EXPECT_EQ(rc, -9);
            ++failures;
            continue;
        }
        ASSERT_EQ(rc, 0) << i;
        ++reads;
        EXPECT_EQ(std::memcmp(buf.data() + 40, frames[i].payload(), frames[i].head().FrameSize), 0) << i;
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(reads, static_cast<int>(frames.size()) - 1);
}

TEST(PrivateProtectionOpen, SeekInProtectedFileHandsOutReferenceThenV)
{
    TempDir dir;
    const std::vector<MediaFrame> frames = GopFrames();
    WriteOptions opt;
    opt.password = kPassword;
    ASSERT_EQ(WriteRecording(dir.file("p.vq"), frames, opt), 0);
    ProbeFile f;
    ASSERT_EQ(OpenRead(f, dir.file("p.vq"), kPassword), 0);
    ASSERT_EQ(f.GetKeyFrameCount(), 6);
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    for (int g = 0; g < 3; ++g) {
        const uint64_t base = kT + 1000000ULL * g;
        // The target lies 5 microseconds after the V frame and 5 before the sound frame that
        // follows it, so the V entry is the last one at or before it.
        ASSERT_EQ(f.SeekByTime(base + 160000 + 5), 0) << g; // just after the V frame
        int size = static_cast<int>(buf.size());
        ASSERT_EQ(f.ReadFrame(buf.data(), size), 0);
        // The pointer stays valid through all reads, because each one fills the same buffer and
        // the buffer is never resized. It shows the head of the frame read last.
        auto* h = reinterpret_cast<VQFrameHead*>(buf.data());
        EXPECT_EQ(h->FrameType, 'I');
        EXPECT_EQ(h->Time, base);
        EXPECT_EQ(h->Flags & 1, 1);
        size = static_cast<int>(buf.size());
        ASSERT_EQ(f.ReadFrame(buf.data(), size), 0) << "the frames in between pass the check chain";
        EXPECT_EQ(h->FrameType, 'V');
        EXPECT_EQ(h->Time, base + 160000);
        EXPECT_EQ(h->Flags & 1, 0);
        size = static_cast<int>(buf.size());
        // After the V frame normal reading goes on with the next record, which is sound, and then
        // the P frame at 200000.
        ASSERT_EQ(f.ReadFrame(buf.data(), size), 0);
        EXPECT_EQ(h->FrameType, 'A');
        size = static_cast<int>(buf.size());
        ASSERT_EQ(f.ReadFrame(buf.data(), size), 0);
        EXPECT_EQ(h->FrameType, 'P');
        EXPECT_EQ(h->Time, base + 200000);
    }
    for (int i = 0; i < f.GetKeyFrameCount(); ++i)
        EXPECT_EQ(f.SeekByKeyFrameIndex(i), 0);
    EXPECT_TRUE(f.HoldsSecrets());
    f.Close();
    EXPECT_FALSE(f.HoldsSecrets()) << "password and key are cleared at close";
}

TEST(PrivateProtectionOpen, CutOffProtectedRecordingOpensWithItsPassword)
{
    TempDir dir;
    const std::vector<MediaFrame> frames = GopFrames();
    WriteOptions opt;
    opt.password = kPassword;
    ASSERT_EQ(WriteRecording(dir.file("p.vq"), frames, opt), 0);
    Bytes b = Slurp(dir.file("p.vq"));
    const uint64_t idx = Get<uint64_t>(b, 16);
    // The last record is a sound frame of 160 bytes, stored in 216, so taking 30 bytes off leaves
    // a partial record that must not be handed out.
    b.resize(idx - 30); // inside the last record, before index and final block
    std::memcpy(b.data() + 12, "Data", 4);
    // The salt at 24 to 39 is left in place, since the key cannot be derived without it. Only the
    // index offset and the two times are cleared.
    Put<uint64_t>(b, 16, 0);
    Put<uint64_t>(b, 40, 0);
    Put<uint64_t>(b, 48, 0);
    Spit(dir.file("cut.vq"), b);

    ProbeFile f;
    ASSERT_EQ(OpenRead(f, dir.file("cut.vq"), kPassword), 0);
    EXPECT_EQ(f.GetKeyFrameCount(), 6);
    std::vector<ReadFrameResult> got;
    EXPECT_EQ(ReadAll(f, got), -1);
    // The partial record costs one frame out of 45; all the others are decrypted and checked as in
    // a finished file.
    ASSERT_EQ(got.size(), frames.size() - 1);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].payload, Bytes(frames[i].payload(), frames[i].payload() + frames[i].head().FrameSize)) << i;
    ProbeFile wrong;
    // The final block is gone along with the index, so the wrong password has to be noticed from
    // what is left of the file.
    EXPECT_EQ(OpenRead(wrong, dir.file("cut.vq"), "nope"), -7);
    ProbeFile none;
    EXPECT_EQ(OpenRead(none, dir.file("cut.vq")), -4);
}

TEST(PrivateProtectionOpen, EmptyPasswordDrawsSaltButProtectsNothing)
{
    TempDir dir;
    const std::vector<MediaFrame> frames = GopFrames();
    WriteOptions opt;
    opt.password = "";
    ASSERT_EQ(WriteRecording(dir.file("e1.vq"), frames, opt), 0);
    ASSERT_EQ(WriteRecording(dir.file("e2.vq"), frames, opt), 0);
    ASSERT_EQ(WriteRecording(dir.file("plain.vq"), frames), 0);
    const Bytes e1 = Slurp(dir.file("e1.vq")), e2 = Slurp(dir.file("e2.vq")), plain = Slurp(dir.file("plain.vq"));
    EXPECT_NE(Bytes(e1.begin() + 24, e1.begin() + 40), Bytes(16, 0)) << "a salt is drawn";
    // Two files with the same frames and options must have different salts, which shows that the
    // salt is drawn anew for each file.
    EXPECT_NE(Bytes(e1.begin() + 24, e1.begin() + 40), Bytes(e2.begin() + 24, e2.begin() + 40));
    ASSERT_EQ(e1.size(), plain.size()) << "no trailers, no final block";
    // The comparison starts at 40 to leave out the header, whose salt differs. Head info, records
    // and index must match the recording written without a password byte for byte.
    EXPECT_TRUE(std::equal(e1.begin() + 40, e1.end(), plain.begin() + 40));
    ProbeFile f;
    EXPECT_EQ(OpenRead(f, dir.file("e1.vq")), 0);
}

TEST(PrivateProtectionOpen, HeaderPasswordCheckOfTheCheckedVariant)
{
    if (!vqtest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl not installed";
    TempDir dir;
    ASSERT_EQ(WriteRecording(dir.file("p.vq"), GopFrames()), 0);
    const Bytes plain = Slurp(dir.file("p.vq"));
    // The check value made by the openssl command line from the format's fixed key and IV.
    auto checkValue = [&](const std::string& password) {
        // The password is cut or filled with zeros to 16 bytes before it is encrypted. OFB adds no
        // padding of its own, so the check value also has 16 bytes and fits the field at 24.
        std::string padded = password.substr(0, 16);
        padded.resize(16, '\0');
        Spit(dir.file("pw.bin"), Bytes(padded.begin(), padded.end()));
        int status = -1;
        vqtest::RunCapture({"openssl", "enc", "-aes-128-ofb", "-nopad", "-K",
                            ToHex(vqpriv::kHeaderPasswordKey, 16), "-iv", ToHex(vqpriv::kHeaderPasswordIv, 16),
                            "-in", dir.file("pw.bin"), "-out", dir.file("pw.enc")},
                           &status);
        EXPECT_EQ(status, 0);
        return Slurp(dir.file("pw.enc"));
    };
    // Only passwords of up to 16 characters can match: the one with 25 is stored cut to 16, but
    // the reader compares what it was given and answers -4. A longer guess such as "secret2" fails
    // because its last letter stands where the stored value has a zero. With the check switched
    // off, the file opens without a password.
    struct {
        std::string stored;
        const char* given;
        bool check;
        int open;
    } cases[] = {
        {"secret", "secret", true, 0},
        {"secret", "secreT", true, -4},
        {"secret", "secret2", true, -4},
        {"secret", nullptr, true, -4},
        {"secret", "", true, -4},
        {"secret", nullptr, false, 0},
        {"sixteen-chars-pw", "sixteen-chars-pw", true, 0},
        {"sixteen-chars-pw-and-more", "sixteen-chars-pw-and-more", true, -4},
    };
    for (const auto& c : cases) {
        Bytes b = plain;
        // Only the magic and the 16 bytes at 24 are changed. The frames stay unprotected, so the
        // result depends on the header check alone.
        std::memcpy(b.data(), "TOBRFile", 8);
        const Bytes value = checkValue(c.stored);
        ASSERT_EQ(value.size(), 16u);
        std::copy(value.begin(), value.end(), b.begin() + 24);
        Spit(dir.file("tobr.vq"), b);
        CVQPrivateRecordFile f;
        EXPECT_EQ(f.Open(dir.file("tobr.vq").c_str(), true, c.given, c.check, nullptr, false, 0, nullptr, 0), c.open)
            << c.stored << " / " << (c.given ? c.given : "(null)");
    }
}

// ---- Damaged trailers ---------------------------------------------------------------------

TEST(PrivateProtectionBadInput, DamagedTrailersGiveMinus9WithoutOverRead)
{
    TempDir dir;
    const std::vector<MediaFrame> frames = GopFrames();
    WriteOptions opt;
    opt.password = kPassword;
    ASSERT_EQ(WriteRecording(dir.file("p.vq"), frames, opt), 0);
    const Bytes good = Slurp(dir.file("p.vq"));
    const std::vector<size_t> at = RecordOffsets(good);
    const size_t p = at[1]; // the first P frame (payload 59)
    const uint32_t size = Get<uint32_t>(good, p + 12);
    // The stored size is 59 + 11 = 70, so the trailer starts 59 bytes into the payload. The check
    // below guards this position before the cases build on it.
    const size_t tail = p + 40 + size - 11;
    ASSERT_EQ(std::memcmp(good.data() + tail, "ZKFt", 4), 0);

    // Each case breaks one thing the reader must check before it uses the trailer: that the tag is
    // there, that the whole trailer fits behind it, its stated length and version, and the check
    // value. The last two shrink the frame itself to less than a trailer. Open succeeds in all of
    // them, since the index and the first frame are untouched.
    struct {
        const char* name;
        std::function<void(Bytes&)> damage;
        int read;
    } cases[] = {
        {"no trailer", [&](Bytes& b) { b[tail] = 'X'; }, -9},
        {"tag with fewer than 11 bytes after it",
         [&](Bytes& b) {
             b[tail] = 'X';
             std::memcpy(b.data() + p + 40 + size - 5, "ZKFt", 4);
         },
         -9},
        {"tag in the last 3 bytes", [&](Bytes& b) { b[tail] = 'X'; std::memcpy(b.data() + p + 40 + size - 3, "ZKF", 3); }, -9},
        {"trailer length beyond the payload", [&](Bytes& b) { Put<uint32_t>(b, tail + 4, 0x7FFFFFFF); }, -9},
        {"trailer length 10", [&](Bytes& b) { Put<uint32_t>(b, tail + 4, 10); }, -9},
        {"trailer version 2", [&](Bytes& b) { b[tail + 8] = 2; }, -9},
        {"check value", [&](Bytes& b) { b[tail + 9] ^= 1; }, -9},
        {"frame size under the trailer", [&](Bytes& b) { Put<uint32_t>(b, p + 12, 3); }, -9},
        {"frame size zero", [&](Bytes& b) { Put<uint32_t>(b, p + 12, 0); }, -9},
    };
    for (const auto& c : cases) {
        Bytes b = good;
        c.damage(b);
        Spit(dir.file("d.vq"), b);
        ProbeFile f;
        ASSERT_EQ(OpenRead(f, dir.file("d.vq"), kPassword), 0) << c.name;
        // Exactly the frame's record in a heap block of its own, so any over-read shows.
        std::vector<unsigned char> first(VQ_FRAME_BUFFER_CAPACITY);
        int n = static_cast<int>(first.size());
        ASSERT_EQ(f.ReadFrame(first.data(), n), 0) << c.name;
        // The length comes from the damaged size: 3 payload bytes give a record of 48 and none
        // gives 40, although the file still holds the longer original.
        const int record = static_cast<int>(vq_padded_record_length(Get<uint32_t>(b, p + 12)));
        std::unique_ptr<unsigned char[]> exact(new unsigned char[record]);
        n = record;
        EXPECT_EQ(f.ReadFrame(exact.get(), n), c.read) << c.name;
    }

    // A short I frame whose encrypted range would be empty: the frame cannot be decrypted.
    Bytes b = good;
    const size_t i2 = at[15];
    ASSERT_EQ(b[i2 + 4], 'I');
    // The second I frame cut to 4 payload bytes and its trailer.
    std::memmove(b.data() + i2 + 40 + 4, b.data() + i2 + 40 + Get<uint32_t>(b, i2 + 12) - 11, 11);
    Put<uint32_t>(b, i2 + 12, 15);
    Spit(dir.file("i.vq"), b);
    ProbeFile f;
    ASSERT_EQ(OpenRead(f, dir.file("i.vq"), kPassword), 0);
    std::vector<ReadFrameResult> got;
    const int rc = ReadAll(f, got);
    EXPECT_EQ(rc, -8);
    // The fifteen frames of the first group come out before the error. Reading stops there, so the
    // leftover bytes of the old record are never taken for a frame head.
    EXPECT_EQ(got.size(), 15u);
}

// ---- Independent implementation ------------------------------------------------------------

TEST(PrivateProtectionCrossCheck, PythonWritesWeReadAndWeWritePythonReads)
{
    if (!vqtest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 not installed";
    int status = -1;
    // The script needs the cryptography module; an installed Python alone is not enough, so
    // importing it is tried first.
    vqtest::RunCapture({"python3", "-c", "import cryptography"}, &status);
    if (status != 0)
        GTEST_SKIP() << "python3-cryptography not installed";
    TempDir dir;
    std::vector<MediaFrame> frames = GopFrames();
    const backupspecialinfo_t back{};
    WriteOptions plainOpt;
    plainOpt.backInfo = &back;
    ASSERT_EQ(WriteRecording(dir.file("plain.vq"), frames, plainOpt), 0);

    // Python protects, we read.
    for (const char* variant : {"", "TOBR"}) {
        std::vector<std::string> argv = {"python3", Script("private_protect.py"), "protect", dir.file("plain.vq"),
                                         dir.file("py.vq"), kPassword};
        if (*variant)
            argv.push_back(variant);
        vqtest::RunCapture(argv, &status);
        ASSERT_EQ(status, 0) << variant;
        ProbeFile f;
        ASSERT_EQ(OpenRead(f, dir.file("py.vq"), kPassword), 0) << variant;
        std::vector<ReadFrameResult> got;
        EXPECT_EQ(ReadAll(f, got), -1);
        ASSERT_EQ(got.size(), frames.size()) << variant;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].head.Time, frames[i].head().Time);
            EXPECT_EQ(got[i].payload, Bytes(frames[i].payload(), frames[i].payload() + frames[i].head().FrameSize));
        }
        ASSERT_NE(f.BackInfo(), nullptr);
        ProbeFile wrong;
        // The TOBR header carries a password check value, so a wrong password is refused there
        // with -4. The other variant notices it only through the integrity check, with -7.
        EXPECT_EQ(OpenRead(wrong, dir.file("py.vq"), "wrong"), *variant ? -4 : -7) << variant;
    }

    // We protect, Python reads.
    WriteOptions opt;
    opt.password = kPassword;
    opt.backInfo = &back;
    ASSERT_EQ(WriteRecording(dir.file("ours.vq"), frames, opt), 0);
    const std::string out =
        vqtest::RunCapture({"python3", Script("private_protect.py"), "dump", dir.file("ours.vq"), kPassword}, &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    size_t i = 0;
    // It starts as false, so a dump without a verdict line fails the test as well.
    bool integrity = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "I") {
            std::string verdict;
            in >> verdict;
            integrity = verdict == "ok";
            continue;
        }
        std::string type, hash;
        unsigned long long time = 0;
        size_t n = 0;
        in >> type >> time >> n >> hash;
        // This stops the test before frames is indexed past its end, should the script print more
        // frames than were written.
        ASSERT_LT(i, frames.size()) << line;
        const MediaFrame& f = frames[i++];
        EXPECT_EQ(type[0], static_cast<char>(f.head().FrameType)) << line;
        EXPECT_EQ(time, f.head().Time) << line;
        EXPECT_EQ(n, f.head().FrameSize) << line;
        EXPECT_EQ(hash, Sha256Hex(Bytes(f.payload(), f.payload() + f.head().FrameSize))) << line;
    }
    // A dump that ends too early would pass every check in the loop, so the number of frames is
    // compared at the end.
    EXPECT_EQ(i, frames.size());
    EXPECT_TRUE(integrity) << out;
}

TEST(PrivateProtectionCrossCheck, FfmpegMediaRoundTripWithPassword)
{
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const std::string media = vqtest::MediaFixture("h264", "alaw", "mkv", 2);
    ASSERT_FALSE(media.empty());
    std::vector<MediaFrame> frames;
    ASSERT_TRUE(vqtest::LoadMediaFrames(media, frames));
    while (!frames.empty() && frames.front().head().FrameType != 'I')
        frames.erase(frames.begin());
    TempDir dir;
    WriteOptions opt;
    opt.password = kPassword;
    ASSERT_EQ(WriteRecording(dir.file("m.vq"), frames, opt), 0);
    ProbeFile f;
    ASSERT_EQ(OpenRead(f, dir.file("m.vq"), kPassword), 0);
    std::vector<ReadFrameResult> got;
    EXPECT_EQ(ReadAll(f, got), -1);
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Sound comes back as one pack per frame, with PackLen set to the frame's size whatever
        // the source had. All other bytes of the head must return unchanged, so only this field is
        // adjusted in the copy.
        VQFrameHead expect = frames[i].head();
        if (vq_is_audio_frame(expect.FrameType))
            expect.AudioHead.PackLen = static_cast<uint16_t>(expect.FrameSize);
        EXPECT_EQ(std::memcmp(&got[i].head, &expect, sizeof expect), 0) << i;
        ASSERT_EQ(got[i].payload, Bytes(frames[i].payload(), frames[i].payload() + frames[i].head().FrameSize)) << i;
    }
}

} // namespace

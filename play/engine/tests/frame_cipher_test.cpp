// The device frame cipher against the CBC vectors of NIST SP 800-38A (F.2.1 AES-128 and
// F.2.5 AES-256), laid out as the devices send them: key material in bytes 0-31 of the key
// text, the IV's first half in bytes 32-39, its second half the frame's Time.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cipher/AesCbcCipher.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace {

std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

const std::vector<uint8_t> kPlain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::vector<uint8_t> kCipher128 = Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                                            "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
const std::vector<uint8_t> kCipher256 = Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                            "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
const std::vector<uint8_t> kKey128 = Hex("2b7e151628aed2a6abf7158809cf4f3c");
const std::vector<uint8_t> kKey256 = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// IV 000102030405060708090a0b0c0d0e0f: bytes 0-7 from the key text, 8-15 the time.
const uint64_t kTime = 0x0f0e0d0c0b0a0908ULL;

std::string KeyText(const std::vector<uint8_t>& key)
{
    std::string text(40, '\x5a'); // bytes 16-31 of an AES-128 key text are not used
    std::memcpy(&text[0], key.data(), key.size());
    for (int i = 0; i < 8; ++i)
        text[32 + i] = static_cast<char>(i);
    return text;
}

// A frame whose payload is `size` bytes of a pattern with `cipher` placed at `offset`.
vqtest::MediaFrame FrameWith(char type, size_t size, size_t offset, const std::vector<uint8_t>& cipher)
{
    std::vector<unsigned char> payload(size);
    for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<unsigned char>(i * 7 + 3);
    std::memcpy(payload.data() + offset, cipher.data(), cipher.size());
    return vqtest::MakeFrame(type, 2, kTime, payload);
}

struct VectorCase {
    char type;
    char plainType;
    size_t size;
    size_t offset;       // where the device's encrypted span begins
    bool nist128;
};

TEST(FrameCipher, DecryptsNistVectorsInEachEncryptedType)
{
    const VectorCase cases[] = {
        {'J', 'I', 64, 0, true},    // under 256 bytes: whole blocks at the end
        {'J', 'I', 100, 4, true},   // 100 bytes: bytes 4-99
        {'K', 'I', 64, 0, false},
        {'K', 'I', 1000, 0, false}, // 256 bytes and more: the first 256
        {'B', 'A', 64, 0, true},
        {'C', 'A', 72, 8, false},   // sound: the tail blocks, from FrameSize mod 16
    };
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(std::string(1, c.type) + " " + std::to_string(c.size));
        const auto& key = c.nist128 ? kKey128 : kKey256;
        const auto& cipher = c.nist128 ? kCipher128 : kCipher256;
        vqtest::MediaFrame f = FrameWith(c.type, c.size, c.offset, cipher);
        const std::vector<unsigned char> before = f.bytes;
        DecryptFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), KeyText(key));
        EXPECT_EQ(f.head().FrameType, static_cast<uint8_t>(c.plainType));
        EXPECT_EQ(0, std::memcmp(f.payload() + c.offset, kPlain.data(), kPlain.size()));
        // Bytes before the span are plain and stay as they were.
        EXPECT_EQ(0, std::memcmp(f.payload(), before.data() + VQ_FRAME_HEAD_SIZE, c.offset));
        if (c.size > 256 && (c.type == 'J' || c.type == 'K')) {
            EXPECT_EQ(0, std::memcmp(f.payload() + 256, before.data() + VQ_FRAME_HEAD_SIZE + 256, c.size - 256))
                << "only the first 256 bytes of a key frame are encrypted";
        }
    }
}

TEST(FrameCipher, SpansFollowTypeAndSize)
{
    struct Case {
        char type;
        uint32_t size;
        size_t offset, length;
    } cases[] = {
        {'K', 1000, 0, 256}, {'J', 256, 0, 256}, {'J', 255, 15, 240}, {'J', 100, 4, 96},
        {'B', 320, 0, 320},  {'C', 1000, 8, 992}, {'B', 15, 15, 0},   {'I', 1000, 0, 0},
    };
    for (const Case& c : cases) {
        const vq::CipherSpan span = vq::EncryptedSpan(static_cast<uint8_t>(c.type), c.size);
        EXPECT_EQ(span.offset, c.offset) << c.type << c.size;
        EXPECT_EQ(span.length, c.length) << c.type << c.size;
    }
}

TEST(FrameCipher, UndecryptableFramesKeepTypeAndBytes)
{
    struct Case {
        const char* name;
        std::string key;
        uint64_t time;
        size_t size;
    } cases[] = {
        {"key text of 39 bytes", KeyText(kKey128).substr(0, 39), kTime, 64},
        {"no key", std::string(), kTime, 64},
        {"time 0", KeyText(kKey128), 0, 64},
        {"no whole block", KeyText(kKey128), kTime, 15},
    };
    for (const Case& c : cases) {
        vqtest::MediaFrame f = FrameWith('J', c.size, 0, std::vector<uint8_t>(kCipher128.begin(),
                                                                              kCipher128.begin() + std::min<size_t>(64, c.size)));
        f.head().Time = c.time;
        const std::vector<unsigned char> before = f.bytes;
        DecryptFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), c.key);
        EXPECT_EQ(f.bytes, before) << c.name;
    }
}

TEST(FrameCipher, CryptRefusesBadArguments)
{
    CAesCbcCipher cipher(KeyText(kKey128), 16, 0);
    ASSERT_TRUE(cipher.Usable());
    uint8_t block[32] = {};
    EXPECT_FALSE(cipher.Crypt(block, 20, block, kTime)); // not whole blocks
    EXPECT_FALSE(cipher.Crypt(block, 0, block, kTime));
    EXPECT_FALSE(cipher.Crypt(nullptr, 16, block, kTime));
    EXPECT_FALSE(cipher.Crypt(block, 16, block, 0));
    EXPECT_FALSE(CAesCbcCipher(KeyText(kKey128), 24, 0).Usable());
}

// The openssl command line encrypts a 1000-byte key frame's first 256 bytes; the cipher
// turns it back.
TEST(FrameCipher, MatchesOpensslCommandLine)
{
    if (!vqtest::HaveProgram("openssl"))
        GTEST_SKIP() << "no openssl command";
    vqtest::TempDir dir;
    std::vector<unsigned char> plain(256);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i ^ 0xA5);
    {
        std::ofstream out(dir.file("plain.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    }
    int status = -1;
    vqtest::RunCapture({"openssl", "enc", "-aes-256-cbc", "-nopad", "-K",
                        "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "-iv",
                        "000102030405060708090a0b0c0d0e0f", "-in", dir.file("plain.bin"), "-out",
                        dir.file("cipher.bin")},
                       &status);
    ASSERT_EQ(status, 0);
    std::ifstream in(dir.file("cipher.bin"), std::ios::binary);
    std::vector<uint8_t> cipher((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(cipher.size(), 256u);
    vqtest::MediaFrame f = FrameWith('K', 1000, 0, cipher);
    DecryptFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), KeyText(kKey256));
    EXPECT_EQ(f.head().FrameType, 'I');
    EXPECT_EQ(0, std::memcmp(f.payload(), plain.data(), plain.size()));
}

} // namespace

// The login request for every OEM type, credential cuts, the login trailer, the
// "VQP2PMSG" control message and the announced mode of an SRP-6 device.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net_test_util.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_login_msg.h"
#include "vq_common/vq_msg_head.h"
#include "vq_common/vq_net_log.h"
#include "vq_common/vq_sequence.h"

TEST(NetLoginMsg, EveryOemTypeWithAndWithoutTrailer)
{
    // Indexed by OEM type 0 to 17. Types 0, 2, 5, 9, 10 and 17 share 31, so type 2 is told apart
    // only by the low byte of the last body word.
    const std::uint16_t want_main[18] = {31,  617, 31,  619, 622, 31,  624, 627, 629,
                                         31,  31,  637, 638, 641, 642, 645, 647, 31};
    for (int oem = 0; oem <= 17; ++oem) {
        for (bool trailer : {false, true}) {
            // Larger than the longest message, so out[n] stays in range. The 0xEE fill exposes
            // both a write past the end and a field that was left unwritten instead of zeroed.
            std::vector<std::uint8_t> out(400, 0xEE);
            const std::size_t n = vqnet::build_login_msg(out.data(), out.size(), 0x11223344, oem, 0xA7, "admin", 5,
                                                         "secret", 6, trailer);
            const std::string what = "oem " + std::to_string(oem) + (trailer ? " trailer" : "");
            // A 16-byte head and an 80-byte body make 96; the trailer adds 272, giving 368. The
            // head's size field counts the body only, hence 80 or 352.
            ASSERT_EQ(n, trailer ? 368u : 96u) << what;
            const vqnet::MsgHeadWrap h = vqnet::MsgHeadWrap::read(out.data());
            EXPECT_EQ(h.flags, 0) << what;
            EXPECT_EQ(h.reserved, 0) << what;
            EXPECT_EQ(h.ack, 0) << what;
            EXPECT_EQ(h.main, want_main[oem]) << what;
            EXPECT_EQ(h.sub, 0) << what;
            EXPECT_EQ(h.size, trailer ? 352u : 80u) << what;
            EXPECT_EQ(h.seq, 0u) << what;
            const std::uint8_t* body = out.data() + 16;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), 36), std::string("admin", 5) + std::string(31, '\0'));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + 36), 36),
                      std::string("secret", 6) + std::string(30, '\0'));
            EXPECT_EQ(vqnet::load_u32(body + 72), 0x11223344u) << what;
            // The fifth argument lands in the top byte and 5 or 7 in the lowest, so type 2 gives
            // 0xA7000007.
            EXPECT_EQ(vqnet::load_u32(body + 76), (oem == 2 ? 7u : 5u) | 0xA7000000u) << what;
            if (trailer) {
                // The trailer's length counts its own four bytes: 4 for the length, 4 for "TEDD",
                // 4 for the 7 and 260 zero bytes make 272.
                EXPECT_EQ(vqnet::load_u32(body + 80), 272u);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + 84), 4), "TEDD");
                EXPECT_EQ(vqnet::load_u32(body + 88), 7u);
                for (std::size_t i = 92; i < 352; ++i)
                    ASSERT_EQ(body[i], 0) << what << " byte " << i;
            }
            EXPECT_EQ(out[n], 0xEE) << what; // nothing written past the message
        }
    }
    // One byte short of the trailer form, which must then return 0, while the 96-byte form still
    // fits the same buffer.
    std::vector<std::uint8_t> small(367);
    EXPECT_EQ(vqnet::build_login_msg(small.data(), small.size(), 0, 1, 0, "a", 1, "b", 1, true), 0u);
    EXPECT_EQ(vqnet::build_login_msg(small.data(), small.size(), 0, 1, 0, "a", 1, "b", 1, false), 96u);
}

TEST(NetLoginMsg, CredentialsOver35BytesAreCutWithAWarningNamingNeither)
{
    vqnettest::ResetNetLibrary();
    const std::string dir = ::testing::TempDir() + "/vqnet_login_cut";
    // Emptying the directory keeps log lines of an earlier run out of the text that is read back.
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    const std::string log = dir + "/net.log";
    ASSERT_TRUE(vqnet::log_file_open(log));

    const std::string user(40, 'u');
    // The first 35 bytes are "P" and 34 times "w", so "TAIL" is exactly the part that must be
    // dropped.
    const std::string password = "P" + std::string(34, 'w') + "TAIL";
    std::vector<std::uint8_t> out(96);
    ASSERT_EQ(vqnet::build_login_msg(out.data(), out.size(), 0, 0, 0, user.data(), user.size(), password.data(),
                                     password.size(), false),
              96u);
    // Each field is 36 bytes wide and keeps its last byte as a terminator, which leaves 35 for the
    // text. The password field starts at 16 + 36 = 52.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + 16), 36), std::string(35, 'u') + '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + 52), 36), password.substr(0, 35) + '\0');
    vqnet::log_file_close();
    const std::string text = vqnettest::ReadFile(log);
    EXPECT_NE(text.find("cut"), std::string::npos) << text;
    EXPECT_EQ(text.find("uuuu"), std::string::npos) << text;
    EXPECT_EQ(text.find("www"), std::string::npos) << text;

    // Exactly 35 bytes are not a cut: no line.
    ASSERT_TRUE(vqnet::log_file_open(log + "2"));
    // The same long buffers are passed with length 35, so the given length decides about a cut,
    // not the data behind it.
    vqnet::build_login_msg(out.data(), out.size(), 0, 0, 0, user.data(), 35, password.data(), 35, false);
    vqnet::log_file_close();
    EXPECT_EQ(vqnettest::ReadFile(log + "2"), "");
    vqnettest::ResetNetLibrary();
}

TEST(NetLoginMsg, BlankProbeHasNoCredentialBytes)
{
    // The non-zero fill means that zeros found in the two 36-byte credential fields were really
    // written by the call, even with null pointers and zero lengths.
    std::vector<std::uint8_t> out(368, 0xEE);
    ASSERT_EQ(vqnet::build_login_msg(out.data(), out.size(), 0, 3, 0, nullptr, 0, nullptr, 0, true), 368u);
    for (std::size_t i = 16; i < 16 + 72; ++i)
        ASSERT_EQ(out[i], 0) << i;
}

TEST(NetLoginMsg, ControlMessageAndPrefixRoom)
{
    const std::string msg = vqnet::build_p2p_control_msg("[conn] 9000 login");
    // An 8-byte tag, a 4-byte length and 17 characters plus their terminator; the length field
    // holds 18 because it counts the terminator.
    ASSERT_EQ(msg.size(), 8u + 4u + 18u);
    EXPECT_EQ(msg.substr(0, 8), "VQP2PMSG");
    EXPECT_EQ(vqnet::load_u32(reinterpret_cast<const std::uint8_t*>(msg.data() + 8)), 18u);
    EXPECT_EQ(msg.substr(12), std::string("[conn] 9000 login") + '\0');
    // With tag, length field and terminator, 67 characters come to 80 bytes, the largest message
    // accepted here. An empty text is refused as well.
    EXPECT_TRUE(vqnet::p2p_control_fits_prefix(std::string(67, 'x')));
    EXPECT_FALSE(vqnet::p2p_control_fits_prefix(std::string(68, 'x')));
    EXPECT_FALSE(vqnet::p2p_control_fits_prefix(""));
}

TEST(NetLoginMsg, AnnouncedModeNeedsEightBodyBytes)
{
    // The mode is the little-endian word at offset 4, behind four bytes that do not affect it.
    std::uint8_t body[8] = {0, 0, 0, 0, 4, 0, 0, 0};
    std::uint32_t mode = 99;
    EXPECT_TRUE(vqnet::read_announced_mode(body, 8, &mode));
    EXPECT_EQ(mode, 4u);
    for (std::size_t len = 0; len < 8; ++len) {
        std::vector<std::uint8_t> shortBody(body, body + len); // exact size: an over-read shows
        // Set again in each round, so the check below shows that a refused body leaves the output
        // untouched.
        mode = 99;
        EXPECT_FALSE(vqnet::read_announced_mode(shortBody.data(), shortBody.size(), &mode)) << len;
        EXPECT_EQ(mode, 99u);
    }
    EXPECT_TRUE(vqnet::is_known_protection_mode(0));
    EXPECT_TRUE(vqnet::is_known_protection_mode(2));
    EXPECT_FALSE(vqnet::is_known_protection_mode(3));
    EXPECT_FALSE(vqnet::is_known_protection_mode(5));
}

TEST(NetLoginMsg, ProcessWideCountersHandOutEachValueOnce)
{
    // Each counter gets its own round with its own starting value, so the two are never compared
    // with each other.
    for (auto* next : {&vqnet::next_message_sequence, &vqnet::next_frame_message_sequence}) {
        const std::uint32_t first = next();
        // Sized before the threads start, so the references they capture stay valid. Each thread
        // appends only to its own list and the lists are read after the joins, so no lock is
        // needed.
        std::vector<std::vector<std::uint32_t>> taken(4);
        std::vector<std::thread> threads;
        for (auto& mine : taken)
            threads.emplace_back([&mine, next] {
                for (int i = 0; i < 1000; ++i)
                    mine.push_back(next());
            });
        for (auto& t : threads)
            t.join();
        std::set<std::uint32_t> all;
        for (const auto& mine : taken)
            all.insert(mine.begin(), mine.end());
        // 4000 distinct values with lowest first + 1 and highest first + 4000 leave no room for a
        // gap or a duplicate. This relies on nothing else drawing from the counter meanwhile and
        // on it not wrapping.
        ASSERT_EQ(all.size(), 4000u);
        EXPECT_EQ(*all.begin(), first + 1); // incremented before use
        EXPECT_EQ(*all.rbegin(), first + 4000);
    }
}

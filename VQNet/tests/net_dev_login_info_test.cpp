// The device login record: its defaults, deep copies, and moves that leave the source's
// texts empty.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <utility>

#include "vq_common/dev_login_info.h"

TEST(NetDevLoginInfo, Defaults)
{
    const vqnet::dev_login_info r;
    EXPECT_TRUE(r.ip_or_id.empty());
    EXPECT_EQ(r.port, 0);
    EXPECT_TRUE(r.reconnect);
    EXPECT_FALSE(r.option_cgi);
    EXPECT_FALSE(r.cgi_supported);
    EXPECT_EQ(r.crypto_mode, 0);
    EXPECT_EQ(r.mode_flag, 0);
    EXPECT_EQ(r.login_value, 0);
    EXPECT_EQ(r.user_data, nullptr);
    EXPECT_EQ(r.message_callback_ex, nullptr);
    EXPECT_EQ(r.enable_encryption, 0);
}

TEST(NetDevLoginInfo, CopyIsDeepAndMoveEmptiesTheSource)
{
    vqnet::dev_login_info a;
    a.ip_or_id = "192.0.2.10";
    a.port = 9000;
    a.user = "admin";
    a.password = "pw-123";
    a.cookie = "sid=1";
    a.crypto_mode = 4;
    a.login_extra_json = "{\"k\":1}";
    int token = 0;
    a.user_data = &token;

    vqnet::dev_login_info b(a);
    b.password[0] = 'X';
    EXPECT_EQ(a.password, "pw-123");
    EXPECT_EQ(b.ip_or_id, "192.0.2.10");
    EXPECT_EQ(b.crypto_mode, 4);
    EXPECT_EQ(b.user_data, &token);

    vqnet::dev_login_info c(std::move(a));
    EXPECT_EQ(c.password, "pw-123");
    EXPECT_EQ(c.login_extra_json, "{\"k\":1}");
    EXPECT_EQ(c.port, 9000);
    EXPECT_TRUE(a.ip_or_id.empty());
    EXPECT_TRUE(a.password.empty());
    EXPECT_TRUE(a.cookie.empty());
    EXPECT_TRUE(a.login_extra_json.empty());

    vqnet::dev_login_info d;
    d = std::move(c);
    EXPECT_EQ(d.user, "admin");
    EXPECT_TRUE(c.user.empty());
    d = b;
    EXPECT_EQ(d.password, "Xw-123");
}

namespace {

// True when the raw bytes of `storage` still hold `needle` after its first byte (an emptied
// string writes its terminator over the first byte and may keep the rest).
bool Holds(const unsigned char* storage, std::size_t size, const std::string& needle)
{
    const std::string bytes(reinterpret_cast<const char*>(storage), size);
    return bytes.find(needle.substr(1)) != std::string::npos;
}

} // namespace

// A short password lives inside the record itself: neither the record left behind by a
// move nor a destroyed record may keep its bytes.
TEST(NetDevLoginInfo, SecretsLeaveNoBytesBehindAfterMoveOrDestruction)
{
    const std::string secret = "pw-Q7zK";
    const std::string cookie = "sid=ab12";
    const std::string token = "tok-9xY";
    alignas(vqnet::dev_login_info) unsigned char raw[sizeof(vqnet::dev_login_info)];

    for (int how = 0; how < 3; ++how) {
        auto* r = new (raw) vqnet::dev_login_info;
        r->user = "admin";
        r->password = secret;
        r->cookie = cookie;
        r->csrf_token = token;
        ASSERT_TRUE(Holds(raw, sizeof raw, secret)) << "the short text must live in the record for this test";
        if (how == 0) {
            vqnet::dev_login_info moved(std::move(*r));
            EXPECT_EQ(moved.password, secret);
        } else if (how == 1) {
            vqnet::dev_login_info target;
            target = std::move(*r);
            EXPECT_EQ(target.cookie, cookie);
        }
        EXPECT_EQ(Holds(raw, sizeof raw, secret), how == 2) << how;
        r->~dev_login_info();
        EXPECT_FALSE(Holds(raw, sizeof raw, secret)) << how;
        EXPECT_FALSE(Holds(raw, sizeof raw, cookie)) << how;
        EXPECT_FALSE(Holds(raw, sizeof raw, token)) << how;
    }
}

// Assigning a shorter password over a longer one leaves none of the old one's bytes.
TEST(NetDevLoginInfo, CopyAssignmentOverwritesTheOldSecret)
{
    alignas(vqnet::dev_login_info) unsigned char raw[sizeof(vqnet::dev_login_info)];
    auto* r = new (raw) vqnet::dev_login_info;
    r->password = "old-pass1";
    vqnet::dev_login_info shorter;
    shorter.password = "n";
    *r = shorter;
    EXPECT_EQ(r->password, "n");
    EXPECT_FALSE(Holds(raw, sizeof raw, "old-pass1"));
    r->~dev_login_info();
}

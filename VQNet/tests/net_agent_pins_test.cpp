// Recorders reached through the peer-to-peer agent are pinned under their device id: the
// agent's local port of one mapping may be given to another recorder by the next, and
// the stream-key fetch and the capture must then meet that recorder's own pin, not the
// first one's.
#include <gtest/gtest.h>

#include <json/json.h>

#include <functional>
#include <memory>
#include <string>

#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_peer_process.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_common/cert_pins.h"
#include "vq_common/tls_trust.h"
#include "vq_conn/DevConnection.h"
#include "vq_conn/GetPrivateKey.h"
#include "vq_picture/dev_capture.h"

namespace {

const char kAgentPinsKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class NetAgentPins : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        // Recorders' self-signed keys are trusted on first contact (the library's default).
        vqnet::tls_trust_settings trust = vqnet::get_tls_trust_settings();
        trust.first_contact_trust = true;
        vqnet::set_tls_trust_settings(trust);
    }
    void TearDown() override
    {
        m_rec.Stop();
        vqnettest::StopNetForHttp();
    }

    // One mapping: the recorder `device` with the key of `cert` behind the local `port`.
    bool Map(vqnet::DevConnection& conn, const std::string& device, const std::string& cert, unsigned port)
    {
        m_rec.Stop();
        Json::Value c;
        c["port"] = port;
        c["cert"] = m_dir.file(cert + ".pem");
        c["key"] = m_dir.file(cert + ".key");
        c["preset_session"].append("session=abc");
        c["preset_session"].append("tok1");
        c["raw_body"]["/API/Web/Get_Private_Key"] =
            std::string(R"({"id_keys":[{"id":"k1","key":")") + kAgentPinsKey + "\"}]}";
        c["raw_body"]["/API/screenshots/Get"] = "picture of " + device;
        if (!m_rec.StartHttp(c) || m_rec.port() != static_cast<int>(port))
            return false;
        std::lock_guard<std::mutex> lock(conn.mutex);
        vqnet::dev_login_info& i = conn.login_info;
        i.ip_or_id = device;
        i.own_p2p = true;
        i.real_ip_or_id = "127.0.0.1";
        i.real_port = static_cast<int>(port);
        i.protocol = "https";
        i.cookie = "session=abc";
        i.csrf_token = "tok1";
        i.enable_encryption = 1;
        conn.log_tag = "[" + device + "]";
        return true;
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
};

bool FetchKey(vqnet::DevConnection& conn, const std::string&)
{
    auto fetcher = std::make_shared<vqnet::GetPrivateKey>(&conn);
    std::string id, key;
    bool generation = false;
    int login_type = -1;
    return fetcher->get_private_key(id, key, generation, login_type) && key == kAgentPinsKey;
}

bool Capture(vqnet::DevConnection& conn, const std::string& device)
{
    vq::client_info request;
    request.target = "/API/screenshots/Get";
    request.body = R"({"data":{"channel":"IP_CH1"},"version":"1.0"})";
    std::string reply;
    return vqnet::DevCapture(&conn).HttpAPIRequest(std::move(request), reply) && reply == "picture of " + device;
}

} // namespace

TEST_F(NetAgentPins, KeyFetchAndCapturePinTheDeviceNotTheLocalPort)
{
    struct Case {
        const char* name;
        std::function<bool(vqnet::DevConnection&, const std::string&)> call;
    };
    const Case cases[] = {{"stream key", FetchKey}, {"capture", Capture}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = std::string(c.name) == "capture" ? "CAPTURE-A" : "KEY-A";
        const std::string second = std::string(c.name) == "capture" ? "CAPTURE-B" : "KEY-B";
        const unsigned port = vqnettest::FreePort();
        ASSERT_NE(port, 0u);
        vqnet::DevConnection conn;
        // The first mapping gives the local port to one recorder, the next to another.
        ASSERT_TRUE(Map(conn, first, "self_a", port));
        EXPECT_TRUE(c.call(conn, first));
        ASSERT_TRUE(Map(conn, second, "self_b", port));
        EXPECT_TRUE(c.call(conn, second)) << vqnettest::ReadFile(m_dir.file("net.log"));
        // Each device kept its own pin; the local port holds none.
        const std::optional<std::string> pin_a = vqnet::cert_pins::instance().find(first);
        const std::optional<std::string> pin_b = vqnet::cert_pins::instance().find(second);
        ASSERT_TRUE(pin_a.has_value()) << vqnettest::ReadFile(m_dir.file("net.log"));
        ASSERT_TRUE(pin_b.has_value());
        EXPECT_NE(*pin_a, *pin_b);
        EXPECT_FALSE(vqnet::cert_pins::instance().find("127.0.0.1:" + std::to_string(port)).has_value());

        // The first recorder's id behind the port with another key is still refused.
        ASSERT_TRUE(Map(conn, first, "self_b", port));
        EXPECT_FALSE(c.call(conn, first));
    }
}

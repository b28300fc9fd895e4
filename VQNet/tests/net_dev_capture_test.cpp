// The picture of a channel over the HTTP API (plain and TLS) against the simulated
// recorder, the Base64 decoder against RFC 4648, and what an HTTP-API login gives the
// device record and the request entries.
#include <gtest/gtest.h>

#include <json/json.h>

#include <mutex>
#include <thread>

#include "VQNet.h"
#include "dev_recorder_fixture.h"
#include "dev_stream_fixture.h"
#include "media_fixture.h"
#include "message_codes.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "util/Base64.h"
#include "vq_picture/dev_capture.h"

namespace {

// Returns the decoder's result as a std::string so that each expectation can be compared with
// plain text. The binary case below calls the decoder directly and checks only the size.
std::string Decoded(const char* text)
{
    return vq::Base64Decode(text);
}

TEST(NetBase64, Rfc4648Section10AndItsEdges)
{
    EXPECT_EQ(Decoded(""), "");
    EXPECT_EQ(Decoded("Zg=="), "f");
    EXPECT_EQ(Decoded("Zm8="), "fo");
    EXPECT_EQ(Decoded("Zm9v"), "foo");
    EXPECT_EQ(Decoded("Zm9vYg=="), "foob");
    EXPECT_EQ(Decoded("Zm9vYmE="), "fooba");
    EXPECT_EQ(Decoded("Zm9vYmFy"), "foobar");
    // Without padding the last group of two or three characters still gives its bytes.
    EXPECT_EQ(Decoded("Zm9vYg"), "foob");
    EXPECT_EQ(Decoded("Zm9vYmE"), "fooba");
    // Decoding ends at the first "=" or at a character outside the alphabet.
    EXPECT_EQ(Decoded("Zm8=Zm9v"), "fo");
    EXPECT_EQ(Decoded("Zm9v\nYmFy"), "foo");
    EXPECT_EQ(Decoded("Zm9vY"), "foo"); // a single character gives nothing
    // Four characters of six bits each make 24 bits, so three bytes. "+" and "/" must both belong
    // to the alphabet, or decoding would end early and give fewer.
    EXPECT_EQ(vq::Base64Decode("+/+/").size(), 3u);
}

// The arguments are the zero-based channel and the number of analog channels. With 4 analog
// channels, channel 3 is still analog and becomes CH4, while channel 9 gives 9 - 4 + 1 = IP_CH6.
// With none, the numbering is not split, so channel 4 is CH5.
TEST(NetBase64, ChannelNames)
{
    EXPECT_EQ(vqnet::http_channel_name(4, 4), "IP_CH1");
    EXPECT_EQ(vqnet::http_channel_name(4, 0), "CH5");
    EXPECT_EQ(vqnet::http_channel_name(3, 4), "CH4");
    EXPECT_EQ(vqnet::http_channel_name(9, 4), "IP_CH6");
}

// The bool parameter selects TLS. GetParam() has a value only in the TEST_P case, so the helpers
// take the choice as an argument and the TEST_F case can use them too.
class NetDevCapture : public vqnettest::DevRecorderTest<::testing::TestWithParam<bool>> {
protected:
    // An HTTP-API recorder serving `picture` with `analog` analog channels.
    void StartRecorder(bool tls, const std::string& picture, int analog, const Json::Value& extra = Json::Value())
    {
        Json::Value c = vqnettest::HttpOnlyRecorderConfig();
        if (tls) {
            c["cert"] = m_dir.file("localhost.pem");
            c["key"] = m_dir.file("localhost.key");
        }
        c["screenshot_file"] = picture;
        c["device_info"]["result"] = "success";
        c["device_info"]["data"]["channel_num"] = 8;
        c["device_info"]["data"]["analog_channel_num"] = analog;
        c["device_info"]["data"]["sys_channel_num"] = 8;
        c["device_info"]["data"]["dev_type"] = 0;
        // Members of `extra` replace whole top-level entries: passing "device_info" would drop all
        // the values set above, not merge with them. The default null value has no member names,
        // so the loop does nothing.
        for (const std::string& k : extra.getMemberNames())
            c[k] = extra[k];
        ASSERT_TRUE(m_rec.StartHttp(c));
    }

    void Login(bool tls)
    {
        // The request carries m_messages as the receiver of the callbacks, so the fixture owns it
        // and it outlives the single test body.
        const VQNetConnectionParamV1 r = vqnettest::HttpConnectionRequest(m_rec, m_messages, tls);
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
        // The device-information callback: 151 (HTTP) or 152 (HTTPS) once logged in.
        ASSERT_TRUE(m_messages.Wait(tls ? 152u : 151u))
            << m_messages.Text() << vqnettest::ReadFile(m_dir.file("net.log"));
    }

    // Filters a fresh copy of the wire log by target and keeps its order. The login's own requests
    // are in the same log, so a size of 1 here means that this one target was asked exactly once.
    std::vector<Json::Value> Requests(const std::string& target)
    {
        std::vector<Json::Value> out;
        for (const Json::Value& e : m_rec.WireLog())
            if (e["target"].asString() == target)
                out.push_back(e);
        return out;
    }

    // Returns an empty string when ffmpeg fails, which the caller must check. The 64x48 size is
    // the one that the ffprobe expectation in the picture test repeats.
    std::string MakePng()
    {
        const std::string png = m_dir.file("picture.png");
        int status = -1;
        vqtest::RunCapture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v",
                            "1", png},
                           &status);
        return status == 0 ? png : std::string();
    }

    vqnettest::MessageCodes m_messages;
};

TEST_P(NetDevCapture, PictureOfAChannelIsWrittenAndReadable)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const bool tls = GetParam();
    const std::string png = MakePng();
    ASSERT_FALSE(png.empty());
    StartRecorder(tls, png, 4);
    Login(tls);

    VQNetHttpDevInfo info;
    // Cleared first, so the non-zero cookie and token bytes checked below can only come from the
    // call.
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(VQNetGetHttpDevInfo(m_conn, &info, sizeof info), 1);
    EXPECT_EQ(info.analog_channel_num, 4u);
    EXPECT_EQ(info.channel_num, 8u);
    EXPECT_EQ(info.https, tls ? 1 : 0);
    EXPECT_EQ(info.device_port, static_cast<unsigned>(m_rec.port()));
    EXPECT_NE(info.cookie[0], 0);
    EXPECT_NE(info.csrf_token[0], 0);

    // Requests of the login connection: 0 at once on an HTTP-API device.
    VQNetSetParamParamEx p{};
    p.main_code = 216;
    EXPECT_EQ(VQNetSetParamEx(m_conn, &p), 0);

    QZKNetDevCaptureParam cap{};
    cap.channel = 4;
    const std::string out = m_dir.file("capture.png");
    std::snprintf(cap.path, sizeof cap.path, "%s", out.c_str());
    ASSERT_EQ(VQNetCapture(m_conn, &cap), 1);
    // The picture travels as Base64 text in the reply and must come back byte for byte, so this
    // also runs the decoder over real binary data.
    EXPECT_EQ(vqnettest::ReadFile(out), vqnettest::ReadFile(png));
    int status = -1;
    const std::string probe = vqtest::RunCapture(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", out}, &status);
    EXPECT_EQ(status, 0);
    // Only the first nine characters are compared, which leaves out the line end that ffprobe
    // prints after them.
    EXPECT_EQ(probe.substr(0, 9), "png,64,48");

    const std::vector<Json::Value> asked = Requests("/API/screenshots/Get");
    ASSERT_EQ(asked.size(), 1u);
    // The body is compared as text, so key order and the absence of spaces count as well. Channel
    // 4 is the first one after the 4 analog channels (0 to 3), hence IP_CH1.
    EXPECT_EQ(asked[0]["body"].asString(), R"({"data":{"channel":"IP_CH1"},"version":"1.0"})");
    EXPECT_FALSE(asked[0]["cookie"].asString().empty());
    EXPECT_FALSE(asked[0]["token"].asString().empty());
    EXPECT_EQ(asked[0]["tls"].asBool(), tls);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, NetDevCapture, ::testing::Values(false, true));

TEST_F(NetDevCapture, ChannelNameWithoutAnalogChannelsAndFailedReplies)
{
    // missing.png is never created, so the recorder can log in the client but has no picture to
    // serve. With 0 analog channels the same channel 4 is now asked for as CH5.
    StartRecorder(false, m_dir.file("missing.png"), 0);
    Login(false);
    QZKNetDevCaptureParam cap{};
    cap.channel = 4;
    const std::string out = m_dir.file("capture.png");
    std::snprintf(cap.path, sizeof cap.path, "%s", out.c_str());
    // The recorder has no picture: a failed reply, no file.
    EXPECT_EQ(VQNetCapture(m_conn, &cap), 0);
    const std::vector<Json::Value> asked = Requests("/API/screenshots/Get");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["body"].asString(), R"({"data":{"channel":"CH5"},"version":"1.0"})");

    struct ReplyCase {
        const char* body;
        int expected;
    };
    // An empty reply, an unparsable one, a wrong type and an empty picture all give 0.
    for (const ReplyCase& c : {ReplyCase{"", 0}, ReplyCase{"{", 0}, ReplyCase{R"({"data":{"img_data":5}})", 0},
                               ReplyCase{R"({"data":{"img_data":""}})", 0}, ReplyCase{R"({"data":"x"})", 0},
                               ReplyCase{R"({"data":{"img_data":"Zm9vYmFy"}})", 1}}) {
        Json::Value set;
        // Replaces the reply body for this target on the running recorder, so all the cases share
        // one login. Only the last case holds a picture, and its text decodes to "foobar".
        set["set"]["raw_body"]["/API/screenshots/Get"] = c.body;
        ASSERT_TRUE(m_rec.Control(set));
        // Removes what an earlier case may have written, so the file content checked below belongs
        // to this case alone.
        std::remove(out.c_str());
        EXPECT_EQ(VQNetCapture(m_conn, &cap), c.expected) << c.body;
        EXPECT_EQ(vqnettest::ReadFile(out), c.expected ? "foobar" : "") << c.body;
    }
}

TEST(NetDevCaptureRequest, WithoutSessionCookieNothingIsSent)
{
    vqnet::DevConnection conn;
    {
        // The login data is filled under the connection's mutex. The inner scope releases it
        // before the request is made on this same thread, since a std::mutex must not be locked
        // twice by one thread.
        std::lock_guard<std::mutex> lock(conn.mutex);
        // Address, port and token are filled in while the cookie stays unset: a token alone must
        // not be enough to send the request.
        conn.login_info.real_ip_or_id = "127.0.0.1";
        conn.login_info.real_port = 1;
        conn.login_info.csrf_token = "t";
    }
    std::string reply;
    vq::client_info request;
    request.target = "/API/screenshots/Get";
    EXPECT_FALSE(vqnet::DevCapture(&conn).HttpAPIRequest(std::move(request), reply));
    EXPECT_TRUE(reply.empty());
}

} // namespace

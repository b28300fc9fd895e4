// What the tests of the device jobs that stream (live preview, remote playback; binary and
// HTTP-API) and of the device requests share: bounded waits, ffmpeg's per-packet MD5s as
// the reference for delivered payloads, the ffmpeg-made media the simulated recorder cuts
// its frames from, and the recorder's configuration and the connection record for both
// kinds of device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>
#include <openssl/md5.h>

#include "VQNet.h"
#include "media_conn_fixture.h"
#include "media_fixture.h"
#include "message_codes.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"

namespace vqnettest {

// True as soon as `pred` holds, checked every 10 ms for at most `ms` milliseconds.
template <class F>
bool WaitUntil(F pred, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

inline std::string Md5Hex(const std::uint8_t* data, std::size_t len)
{
    std::uint8_t md[MD5_DIGEST_LENGTH];
    MD5(data, len, md);
    return ToHex(md, sizeof md);
}

// The per-packet MD5s ffmpeg gives for a stream copied packet by packet; `input` are
// ffmpeg's input arguments ("-i", path, or a raw format before it). Empty on failure.
inline std::vector<std::string> FfmpegFrameMd5(const std::vector<std::string>& input)
{
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-c", "copy", "-f", "framemd5", "-"});
    int status = -1;
    const std::string out = vqtest::RunCapture(argv, &status);
    std::vector<std::string> sums;
    if (status != 0)
        return sums;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t comma = line.rfind(',');
        if (comma == std::string::npos)
            continue;
        std::string sum = line.substr(comma + 1);
        sum.erase(0, sum.find_first_not_of(' '));
        sums.push_back(sum);
    }
    return sums;
}

// The media the recorder cuts its frames from: 2 s of 320x240 H.264 and H.265, 1 s of
// A-law, made once per process (empty paths when ffmpeg could not make them).
struct DevMedia {
    std::string h264;
    std::string alaw;
};
inline const DevMedia& DevSources()
{
    static const DevMedia m = [] {
        DevMedia x;
        x.h264 = vqtest::MediaFixture("h264", "none", "h264", 2, "320x240");
        x.alaw = vqtest::MediaFixture("none", "alaw", "alaw", 1);
        return x;
    }();
    return m;
}
inline const std::string& DevH265()
{
    static const std::string path = vqtest::MediaFixture("h265", "none", "hevc", 2, "320x240");
    return path;
}

// One of the recorder's media sources, as its frame cutter takes it.
inline Json::Value DevSource(const std::string& path, const char* codec)
{
    Json::Value s;
    s["path"] = path;
    s["codec"] = codec;
    s["width"] = 320;
    s["height"] = 240;
    s["rate"] = 25;
    return s;
}

// The recorder's log entries with this "note".
inline std::vector<Json::Value> WireNotes(const SimRec& rec, const std::string& note)
{
    std::vector<Json::Value> out;
    for (const Json::Value& e : rec.WireLog())
        if (e["note"].asString() == note)
            out.push_back(e);
    return out;
}

// ---- binary devices ----

// A recorder of the binary protocol announcing `announced` (-1: a device without SRP-6
// that scrambles its replies, -2: one that answers in clear).
inline Json::Value BinaryRecorderConfig(int announced)
{
    Json::Value c = MediaRecorderConfig("127.0.0.1", announced < 0 ? 0 : announced, announced >= 0);
    if (announced < 0)
        c["blank_probe_ack"] = 0;
    if (announced == -2)
        c["reply_plain"] = true;
    return c;
}

// The connection record for the recorder's account, reconnecting, over the binary
// protocol.
inline VQNetConnectionParamV1 BinaryConnectionRequest(const SimRec& rec)
{
    VQNetConnectionParamV1 r{};
    r.address = "127.0.0.1";
    r.port = rec.port();
    r.user = kMediaUser;
    r.password = kMediaPassword;
    r.auto_reconnect = 1;
    r.protocol_choice = 1;
    r.has_real_protocol = 1;
    return r;
}

// ---- HTTP-API devices ----

// A recorder of the HTTP API only: its media-port CGI is not there.
inline Json::Value HttpOnlyRecorderConfig()
{
    Json::Value c;
    c["status"]["/cgi-bin/mediaport.cgi"].append(404);
    c["status"]["/new-cgi-bin/mediaport.cgi"].append(404);
    return c;
}

// The connection record for the HTTP-API recorder's account ("admin", "secret") over plain
// HTTP or TLS, without reconnecting, its messages and device information going to `codes`.
inline VQNetConnectionParamV1 HttpConnectionRequest(const SimRec& rec, MessageCodes& codes, bool tls = false)
{
    VQNetConnectionParamV1 r{};
    r.address = "127.0.0.1";
    r.port = rec.port();
    r.user = "admin";
    r.password = "secret";
    r.user_data = &codes;
    r.message_callback_ex = &MessageCodes::OnMessageEx;
    r.login_text_callback = reinterpret_cast<void*>(&MessageCodes::OnLoginText);
    r.protocol_choice = tls ? VQNET_PROTOCOL_HTTPS : VQNET_PROTOCOL_HTTP;
    r.has_real_protocol = 1;
    r.auto_reconnect = 0;
    return r;
}

constexpr char kDevKeyId[] = "key-7";
constexpr char kDevKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A recorder whose HTTP side hands out the stream key (kDevKeyId, kDevKey) to the preset
// session and whose stream side, on the same port, behaves as `streams` say.
inline Json::Value HttpStreamRecorderConfig(const Json::Value& streams)
{
    Json::Value c;
    c["preset_session"].append("session=abc");
    c["preset_session"].append("tok1");
    Json::Value keys;
    Json::Value e;
    e["id"] = kDevKeyId;
    e["key"] = kDevKey;
    keys["id_keys"].append(e);
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    c["raw_body"]["/API/Web/Get_Private_Key"] = Json::writeString(b, keys);
    c["mptg"] = streams;
    c["mptg"]["key_id"] = kDevKeyId;
    c["mptg"]["key"] = kDevKey;
    return c;
}

// Gives `conn` the preset session of the recorder at `port` as if it had logged in over
// HTTP (the login itself is the login tests' business).
inline void AttachHttpSession(vqnet::DevConnection& conn, int port, const char* tag)
{
    {
        std::lock_guard<std::mutex> lock(conn.mutex);
        conn.login_info.real_ip_or_id = "127.0.0.1";
        conn.login_info.real_port = port;
        conn.login_info.cookie = "session=abc";
        conn.login_info.csrf_token = "tok1";
        conn.login_info.protocol = "http";
        conn.login_info.enable_encryption = 1;
        conn.log_tag = tag;
    }
}

inline void SetLoggedIn(vqnet::DevConnection& conn)
{
    conn.logged_in = true;
    conn.login_event.SetEvent();
}

} // namespace vqnettest

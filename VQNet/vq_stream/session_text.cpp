/*
 * Converts between JSON session texts and a handle's stream session. parse_session_text yields an
 * object, and apply_session_keys copies its recognised fields into the handle, decoding the key
 * with key_from_hex. Fields that are absent or of the wrong type mostly leave the present value
 * alone, so a partial text works as an update. The remaining helpers translate stream names and
 * the auto-connect choice.
 */
#include "vq_stream/session_text.h"

#include <memory>

#include <json/reader.h>
#include <openssl/crypto.h>

#include "vq_stream/tcp_client.h"

namespace vq {

namespace {

bool is_u32(const Json::Value& v)
{
    return v.isUInt();
}

// A missing name or another type, such as a string, leaves the flag as it was; a nonzero number
// sets it.
void read_flag(const Json::Value& v, const char* name, bool& flag)
{
    const Json::Value& f = v[name];
    if (f.isBool())
        flag = f.asBool();
    else if (f.isInt64() || f.isUInt64())
        flag = !(f.isInt64() ? f.asInt64() == 0 : f.asUInt64() == 0);
}

} // namespace

Json::Value session_text_head(const std::string& key_id, const std::string& key, const std::string& address,
                              int media_port, std::uint32_t session_index, bool own_p2p_login,
                              const std::string& log_dev)
{
    Json::Value v(Json::objectValue);
    v["id"] = key_id;
    v["key"] = key;
    v["ip"] = address;
    v["media port"] = media_port;
    v["session_index"] = session_index;
    v["login_type_vq_p2p"] = own_p2p_login ? 1 : 0;
    v["log_dev"] = log_dev;
    return v;
}

bool parse_session_text(const char* text, Json::Value& out)
{
    if (!text)
        return false;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Parsed into a local, so `out` stays untouched on failure; valid JSON that is not an object
    // also fails.
    Json::Value v;
    std::string errors;
    const std::string s(text);
    if (!reader->parse(s.data(), s.data() + s.size(), &v, &errors) || !v.isObject())
        return false;
    out = std::move(v);
    return true;
}

std::vector<std::uint8_t> key_from_hex(const std::string& text)
{
    const auto digit = [](char c) {
        const unsigned u = static_cast<unsigned char>(c);
        // The low four bits give a decimal digit's value, and letters of either case need 9 more:
        // 'a' is 0x61, so 1 + 9 = 10.
        return static_cast<std::uint8_t>((u & 0x0F) + (u > '9' ? 9 : 0));
    };
    std::vector<std::uint8_t> key;
    key.reserve(text.size() / 2);
    // Two characters make one byte, high half first: "1f" gives 0x1F. An odd last character is
    // ignored.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        key.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | (digit(text[i + 1]) & 0x0F)));
    return key;
}

void apply_session_keys(const Json::Value& v, base_client_wrapper& w, bool read_channel)
{
    stream_session& s = w.session;
    // The port is read before the address because the masked log name is built from both.
    if (v.isMember("media port") && v["media port"].isInt())
        s.port = v["media port"].asInt();
    if (v.isMember("ip") && v["ip"].isString()) {
        s.address = v["ip"].asString();
        s.log_name = tcp_client::masked_name(s.address, static_cast<std::uint32_t>(s.port));
    }
    // Comes after the address so that a given log name replaces the masked one.
    if (v.isMember("log_dev") && v["log_dev"].isString())
        s.log_name = v["log_dev"].asString();
    if (v.isMember("id") && v["id"].isString())
        s.key_id = v["id"].asString();
    if (v.isMember("key") && v["key"].isString()) {
        std::string text = v["key"].asString();
        s.set_key(key_from_hex(text));
        // Wipes this copy of the key text; a plain memset just before destruction could be
        // optimised away.
        OPENSSL_cleanse(&text[0], text.size());
    }
    // Without read_channel, the channel is set to all ones, whatever the text says.
    if (!read_channel)
        s.channel = 0xFFFFFFFFu;
    else if (v.isMember("channel") && is_u32(v["channel"]))
        s.channel = v["channel"].asUInt();
    if (v.isMember("version") && v["version"].isString() && v["version"].asString() == "v1")
        s.version = 1;
    if (v.isMember("session_index") && is_u32(v["session_index"]))
        s.session_index = v["session_index"].asUInt();
    // The device jobs write these flags as 1 or 0: a number counts as well as true or false.
    read_flag(v, "login_type_vq_p2p", s.own_p2p);
    read_flag(v, "analogy_channel", s.analog_channel);
    read_flag(v, "speaker_channel", s.speaker_channel);
}

std::string stream_mode_of(const Json::Value& v)
{
    const Json::Value& t = v["stream type"];
    if (!t.isString())
        return "Mainstream";
    const std::string s = t.asString();
    if (s == "sub stream")
        return "Substream";
    if (s == "mobile stream")
        return "Mobilestream";
    if (s == "fourth stream")
        return "Fourthstream";
    if (s == "zero stream")
        return "Zerostream";
    return "Mainstream";
}

const char* stream_type_text(std::uint8_t type, bool zero_stream)
{
    switch (type) {
    case 0: return "main stream";
    case 2: return "mobile stream";
    // Type 4 is shared by two streams, and the caller's flag tells them apart.
    case 4: return zero_stream ? "zero stream" : "sub stream";
    case 6: return "fourth stream";
    default: return "sub stream";
    }
}

bool auto_connect_of(const Json::Value& v)
{
    // Connecting automatically is the default when the value is missing or not a boolean.
    const Json::Value& a = v["auto connect"];
    return a.isBool() ? a.asBool() : true;
}

} // namespace vq

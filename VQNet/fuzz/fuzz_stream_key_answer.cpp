// The stream-key answer of an HTTP API device, as a job takes it: any status and body
// through the fetch's completion, the key reader, and the session text the job builds
// from the key and hands to its stream client. Nothing crashes; a key is taken only from
// an answer within the key answer's bounds (counted on the value the answer builds) whose
// first "id_keys" element holds that id and key, both non-empty texts; and (for an id and
// key of ASCII) the stream client's session ends up with that id and with the key's bytes
// read from its hex digits.
// Input: bytes 0-1 the status (mod 1000), the rest the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_json_built.h"
#include "vq_http/stream_key_reply.h"
#include "vq_stream/live_client.h"
#include "vq_stream/session_text.h"
#include "vq_stream/stream_client.h"

namespace http = boost::beast::http;

namespace {

bool key_ascii(const std::string& text)
{
    for (unsigned char c : text)
        if (c == 0 || c >= 0x80)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const unsigned status = (data[0] | (data[1] << 8)) % 1000;
    http::response<http::string_body> res;
    res.result(status);
    res.body().assign(reinterpret_cast<const char*>(data + 2), size - 2);

    vqnet::stream_key_reply fetcher;
    vqnet::complete_stream_key_fetch(fetcher, boost::system::error_code(), res);
    if (fetcher.got_reply != (status == 200 && !res.body().empty()))
        __builtin_trap();
    if (!fetcher.got_reply)
        return 0;
    std::string key_id = "unchanged", key = "unchanged";
    if (!vqnet::read_stream_key_answer(fetcher.key_reply, key_id, key)) {
        if (key_id != "unchanged" || key != "unchanged")
            __builtin_trap();
        return 0;
    }
    if (key_id.empty() || key.empty())
        __builtin_trap();
    if (fuzzjson::over_bounds(fetcher.key_reply, vqnet::kStreamKeyJsonBounds))
        __builtin_trap();
    if (const std::optional<Json::Value> built = fuzzjson::parse_strict(fetcher.key_reply)) {
        const Json::Value& root = *built;
        if (!root.isObject() || !root["id_keys"].isArray() || root["id_keys"].empty())
            __builtin_trap();
        const Json::Value& first = root["id_keys"][0];
        if (!first.isObject() || !first["id"].isString() || !first["key"].isString() ||
            first["id"].asString() != key_id || first["key"].asString() != key)
            __builtin_trap();
    }

    const Json::Value head = vq::session_text_head(key_id, key, "192.168.1.20", 9000, 1, false, "fuzz");
    const std::string text = vq::styled_json(head);
    Json::Value v;
    if (!vq::parse_session_text(text.c_str(), v))
        return 0; // a key holding NUL ends the text early: the stream client refuses it
    vq::vq_live_client_wrapper w;
    vq::apply_session_keys(v, w, true);
    // Text that is not UTF-8 is written back with its bytes replaced: only ASCII keys
    // are expected back as they came.
    if (key_ascii(key_id) && key_ascii(key)) {
        if (w.session.key_id != key_id || w.session.key != vq::key_from_hex(key))
            __builtin_trap();
    }
    return 0;
}

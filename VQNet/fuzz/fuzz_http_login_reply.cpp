// Feeds any status, stage and body to the HTTP API login's reply readers, and rebuilds
// the event-check body from the body and an application text: nothing may crash, read
// outside the record, or build an event check that is not a JSON object; a reader takes
// only a body within the bounds of its kind, counted on the value the body builds (not
// by the library's own count), and only a JSON object.
// Input: byte 0 the stage, bytes 1-2 the status, then the body; a NUL byte in the rest
// splits the body from the application's event-check text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "vq_conn/http_login_reply.h"
#include "vq_conn/login_callbacks.h"
#include "vq_common/peer_json.h"
#include "fuzz_json_built.h"

namespace {

constexpr std::size_t kRecordCapacity = 2048;
constexpr std::size_t kRecordSize = 1232;
constexpr std::size_t kMaxNames = 256;

bool is_json_object(const std::string& text)
{
    return vqnet::parse_json_object(text).has_value();
}

// A body a reader took: a JSON object within `bounds`, by what it builds.
void taken_within(const std::string& body, const vqnet::json_bounds& bounds)
{
    if (fuzzjson::over_bounds(body, bounds))
        __builtin_trap();
    const std::optional<Json::Value> built = fuzzjson::parse_strict(body);
    if (built && !built->isObject())
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const unsigned stage = data[0] % 6;
    const int status = static_cast<int>(data[1] | (data[2] << 8)) % 1000;
    const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::size_t split = rest.find('\0');
    const std::string body(rest.substr(0, split));
    const std::string check_text(split == std::string_view::npos ? std::string_view() : rest.substr(split + 1));

    const unsigned message = vqnet::http_failure_message(status, body);
    if (message < vqnet::login_msg::auth_refused || message > vqnet::login_msg::double_check)
        __builtin_trap();

    vqnet::dev_login_info info;
    info.enable_http_api_version_check = data[0] & 0x80 ? 1 : 0;
    // The record lies inside a larger buffer whose tail is watched: the reader writes
    // only the record's 1232 bytes.
    std::array<char, kRecordCapacity + 16> record{};
    std::memset(record.data() + kRecordSize, 0x5A, record.size() - kRecordSize);
    bool switch_device = false;
    switch (stage) {
    case 0:
        if (vqnet::read_login_range_reply(body, info) != vqnet::login_range_verdict::unparsable)
            taken_within(body, vqnet::kLoginRangeJsonBounds);
        break;
    case 1:
        if (vqnet::read_device_info(body, record.data(), info, switch_device))
            taken_within(body, vqnet::kDeviceInfoJsonBounds);
        for (std::size_t i = kRecordSize; i < record.size(); ++i)
            if (record[i] != 0x5A)
                __builtin_trap();
        break;
    case 2:
        if (const auto names = vqnet::read_channel_names(body, kMaxNames)) {
            taken_within(body, vqnet::kChannelListJsonBounds);
            if (names->size() > kMaxNames)
                __builtin_trap();
        }
        break;
    default: {
        const std::string first = vqnet::first_event_check_body(check_text);
        if (!is_json_object(first))
            __builtin_trap();
        const std::string next = vqnet::next_event_check_body(body, check_text);
        if (!next.empty()) {
            taken_within(body, vqnet::kEventCheckJsonBounds);
            if (!is_json_object(next))
                __builtin_trap();
            // A device echoing the body back rebuilds the same body.
            if (vqnet::next_event_check_body(next, check_text) != next)
                __builtin_trap();
        }
        break;
    }
    }
    return 0;
}

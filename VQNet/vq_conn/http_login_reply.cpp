/*
 * Turns the replies of the HTTP API login into verdicts, login messages and fields of the login
 * and device-information records, and builds the event-check bodies. The JSON readers parse within
 * size bounds first and store nothing if that fails; after that, a member that cannot be read
 * counts as zero, false or empty. The event check is a cycle: first_event_check_body opens it, and
 * next_event_check_body copies the position out of each reply into the following request. No state
 * is kept between calls, so whatever must last lives in the caller's records.
 */
#include "vq_conn/http_login_reply.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <boost/url/parse.hpp>
#include <json/value.h>
#include <json/writer.h>

#include "vq_conn/login_callbacks.h"
#include "vq_common/peer_json.h"
#include "vq_common/port_text.h"

namespace vqnet {

namespace {

struct error_code_row {
    const char* text;
    unsigned message;
};

// message_of_400 compares the whole text, case included, and takes the first row that matches; a
// text without a row ends as illegal_param.
const error_code_row kErrorCodes[] = {
    {"login_failed_or_block", login_msg::login_blocked}, {"illegal_param", login_msg::illegal_param},
    {"verify_failed", login_msg::auth_refused},          {"have_login", login_msg::have_login},
    {"black_ip", login_msg::black_ip},                   {"device_reboot", login_msg::device_reboot},
    {"need_double_check", login_msg::double_check},
};

// Offsets of the device-information record.
constexpr std::size_t kMacOffset = 80;
// A text of 36 bytes or more fills the field without a terminating zero, so readers must go by
// this size.
constexpr std::size_t kMacSize = 36;
constexpr std::size_t kChannelsOffset = 166;
constexpr std::size_t kAnalogOffset = 245;
constexpr std::size_t kBackcapOffset = 282;
constexpr std::size_t kBackwardOffset = 500;
// The byte at kBackwardOffset is changed by this bit alone; its other seven bits belong to whoever
// filled the record before.
constexpr std::uint8_t kBackwardBit = 0x02;
constexpr std::size_t kSysChannelsOffset = 724;
// The highest offset written here, so a new field beyond it has to stay inside the 1232 bytes that
// callers provide.
constexpr std::size_t kNewScheduleOffset = 893;

constexpr unsigned kSwitchDeviceType = 7;

// The message of a 400 reply: its "error_code" text, 155 for anything else.
unsigned message_of_400(std::string_view body)
{
    const std::optional<std::string> code = json_string_member(body, "error_code");
    if (code)
        for (const error_code_row& row : kErrorCodes)
            if (*code == row.text)
                return row.message;
    return login_msg::illegal_param;
}

// An absent member and an explicit false both give 0, so callers cannot tell them apart.
std::uint8_t flag(const Json::Value& data, const char* name)
{
    return json_bool(data, name).value_or(false) ? 1 : 0;
}

// Null for a member that is absent or not an object. The pointer leads into `object`, which must
// outlive its use.
const Json::Value* object_member(const Json::Value& object, const char* name)
{
    const Json::Value* member = json_member(object, name);
    return member && member->isObject() ? member : nullptr;
}

std::string write_compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    return Json::writeString(builder, value);
}

// A number outside the int range becomes 0 instead of being cut: 3000000000 gives 0, not a
// negative value.
int int_member(const Json::Value& object, const char* name)
{
    const std::optional<std::int64_t> v = json_int64(object, name);
    if (!v || *v < INT_MIN || *v > INT_MAX)
        return 0;
    return static_cast<int>(*v);
}

} // namespace

unsigned http_failure_message(int status, std::string_view body)
{
    if (status == 401)
        return login_msg::auth_refused;
    if (status == 404)
        return login_msg::not_found;
    if (status == 400)
        return message_of_400(body);
    return login_msg::http_failed;
}

// The shift brings bits 40 to 43 to the bottom and the mask drops those above: 0x70000000000 gives
// 7 and matches, and so does 0x170000000000, where 0x17 & 0xF is 7.
bool is_switch_device(std::uint64_t dev_type)
{
    return ((dev_type >> 40) & 0xF) == kSwitchDeviceType;
}

// The flags are stored before the verdict is chosen, so `info` is filled for first_login and
// no_api_version too; unparsable and no_data leave it untouched.
login_range_verdict read_login_range_reply(std::string_view body, dev_login_info& info)
{
    const std::optional<Json::Value> root = parse_json_object(body, kLoginRangeJsonBounds, "login range answer");
    if (!root)
        return login_range_verdict::unparsable;
    const Json::Value* data = object_member(*root, "data");
    if (!data)
        return login_range_verdict::no_data;
    const bool first = json_bool(*data, "first_login_flag").value_or(false);
    // Each field is assigned even if the reply lacks it, so nothing from an earlier reply survives
    // in a reused record.
    info.password_enc = flag(*data, "password_enc");
    info.default_username = json_string(*data, "default_username").value_or(std::string());
    info.support_recover_password = flag(*data, "support_recover_password");
    info.use_recover_password = flag(*data, "use_recover_password");
    info.activation_pwd = flag(*data, "activation_pwd");
    info.syn_activation_pwd_enable = flag(*data, "syn_activation_pwd_enable");
    info.bHas_default_connect_pwd = flag(*data, "bHas_default_connect_pwd");
    info.bHas_system_default_pwd = flag(*data, "bHas_system_default_pwd");
    info.recover_password_need_authentication = flag(*data, "recover_password_need_authentication");
    info.set_recover_password_flag = flag(*data, "set_recover_password_flag");
    info.set_recover_password_enable = flag(*data, "set_recover_password_enable");
    // Tested before the version, so a device not yet activated is reported as such even when it
    // sends no "http_api_version".
    if (first)
        return login_range_verdict::first_login;
    if (info.enable_http_api_version_check) {
        const Json::Value* version = json_member(*data, "http_api_version");
        // Only the presence of a value counts; the version itself is not compared with anything.
        if (!version || version->isNull())
            return login_range_verdict::no_api_version;
    }
    return login_range_verdict::accepted;
}

bool read_device_info(std::string_view body, char* record, dev_login_info& info, bool& switch_device)
{
    const std::optional<Json::Value> root = parse_json_object(body, kDeviceInfoJsonBounds, "device information");
    if (!root)
        return false;
    const Json::Value* found = object_member(*root, "data");
    // Declared at function level because `data` may refer to it until the end. A reply without a
    // "data" object is therefore read as all zeros and still returns true.
    const Json::Value none(Json::objectValue);
    const Json::Value& data = found ? *found : none;

    const std::optional<std::int64_t> channels = json_int64(data, "channel_num");
    const std::optional<std::int64_t> analog = json_int64(data, "analog_channel_num");
    const std::optional<std::int64_t> sys_channels = json_int64(data, "sys_channel_num");
    const std::optional<bool> new_schedule = json_bool(data, "support_new_schedule");
    const std::optional<bool> encryption = json_bool(data, "enable_encryption");
    const std::optional<std::uint64_t> dev_type = json_uint64(data, "dev_type");
    const std::optional<std::uint32_t> backcap = json_unsigned(data, "dev_play_backcap");
    const std::optional<bool> backward = json_bool(data, "support_backward_play");
    const std::optional<std::string> mac = json_string(data, "mac_addr");

    info.enable_encryption = encryption.value_or(false) ? 1 : 0;
    info.channel_num = static_cast<int>(channels.value_or(0));
    info.analog_channel_num = static_cast<int>(analog.value_or(0));

    const std::uint64_t type = dev_type.value_or(0);
    // `record` is a plain char buffer with no promised alignment, so the eight bytes are copied in
    // the host's byte order rather than stored through a wider pointer.
    std::memcpy(record, &type, sizeof type);
    // Clearing the whole field first removes the rest of a longer earlier address: a 17-character
    // one leaves 19 zero bytes behind it.
    std::memset(record + kMacOffset, 0, kMacSize);
    if (mac)
        std::memcpy(record + kMacOffset, mac->data(), std::min<std::size_t>(mac->size(), kMacSize));
    record[kChannelsOffset] = static_cast<char>(static_cast<std::uint8_t>(channels.value_or(0)));
    record[kAnalogOffset] = static_cast<char>(static_cast<std::uint8_t>(analog.value_or(0)));
    record[kBackcapOffset] = static_cast<char>(static_cast<std::uint8_t>(backcap.value_or(0)));
    if (backward.value_or(false))
        record[kBackwardOffset] = static_cast<char>(static_cast<std::uint8_t>(record[kBackwardOffset]) | kBackwardBit);
    const std::uint32_t sys = static_cast<std::uint32_t>(sys_channels.value_or(0));
    std::memcpy(record + kSysChannelsOffset, &sys, sizeof sys);
    record[kNewScheduleOffset] = new_schedule.value_or(false) ? 1 : 0;
    switch_device = is_switch_device(type);
    return true;
}

// No value means the body could not be parsed, while an empty list means it was parsed but held no
// "items" array.
std::optional<std::vector<std::string>> read_channel_names(std::string_view body, std::size_t max)
{
    const std::optional<Json::Value> root = parse_json_object(body, kChannelListJsonBounds, "channel list");
    if (!root)
        return std::nullopt;
    std::vector<std::string> names;
    const Json::Value* data = object_member(*root, "data");
    const Json::Value* param = data ? object_member(*data, "channel_param") : nullptr;
    const Json::Value* items = param ? json_member(*param, "items") : nullptr;
    if (items && items->isArray()) {
        // An item without a readable "channel" still adds an empty name, so a name's index stays
        // the item's index: if the second of three lacks it, the third is still at index 2.
        for (Json::ArrayIndex i = 0; i < items->size() && names.size() < max; ++i)
            names.push_back(json_string((*items)[i], "channel").value_or(std::string()));
    }
    return names;
}

// `check_text` is not parsed here; the writer escapes its quotes, so the device receives one
// string and not a nested object.
std::string first_event_check_body(const std::string& check_text)
{
    Json::Value root(Json::objectValue);
    root["version"] = "1.0";
    root["data"] = check_text;
    return write_compact(root);
}

std::string next_event_check_body(const std::string& reply, const std::string& check_text)
{
    const std::optional<Json::Value> parsed = parse_json_object(reply, kEventCheckJsonBounds, "event check answer");
    if (!parsed)
        return std::string();
    const Json::Value* got = json_member(*parsed, "data");
    const Json::Value empty(Json::objectValue);
    const Json::Value& from = got && got->isObject() ? *got : empty;
    Json::Value data(Json::objectValue);
    // These three numbers hand the device's own position back to it; any that is missing from the
    // reply goes out as 0.
    data["reader_id"] = int_member(from, "reader_id");
    data["sequence"] = int_member(from, "sequence");
    data["lap_number"] = int_member(from, "lap_number");
    data["plus_eventchk"] = "eventAiPushPic";
    data["subscribe_record_sign"] = true;
    data["subscribe_intelligence"] = true;
    // Without a text from the application the request subscribes to everything: "ext_data" becomes
    // {"subscribe_type":[{"event":["all"]}]}.
    if (check_text.empty()) {
        Json::Value all(Json::arrayValue);
        all.append("all");
        Json::Value entry(Json::objectValue);
        entry["event"] = all;
        Json::Value types(Json::arrayValue);
        types.append(entry);
        Json::Value ext(Json::objectValue);
        ext["subscribe_type"] = types;
        data["ext_data"] = ext;
    } else if (const std::optional<Json::Value> text = parse_json_object(check_text)) {
        const Json::Value* ext = json_member(*text, "ext_data");
        // Null, {} and "" count as not set, and the request then carries no "ext_data". The
        // isString test must come before asString, which throws for an array or a non-empty
        // object.
        if (ext && !ext->isNull() && !(ext->isObject() && ext->empty()) && !(ext->isString() && ext->asString().empty()))
            data["ext_data"] = *ext;
    }
    Json::Value root(Json::objectValue);
    root["version"] = "1.0";
    root["data"] = data;
    return write_compact(root);
}

bool read_login_redirect(std::optional<std::string_view> location, std::string& protocol, unsigned& port)
{
    // Cleared before any return, so a refused location never leaves values from an earlier
    // redirect.
    protocol.clear();
    port = 0;
    if (!location)
        return true;
    // parse_uri requires a scheme, so a relative location such as "/login" is refused.
    const auto url = boost::urls::parse_uri(*location);
    if (!url)
        return false;
    const std::string_view scheme(url->scheme());
    const std::string chosen = scheme == "http" ? "http" : "https";
    if (url->has_port()) {
        const std::optional<unsigned> p = read_port(url->port());
        if (!p)
            return false;
        port = *p;
    } else {
        port = scheme == "http" ? 80 : 443;
    }
    // Set only once the port has been accepted, so on failure the protocol stays empty and the
    // port 0.
    protocol = chosen;
    return true;
}

} // namespace vqnet

// The HTTP reply entry of the connection state machine: what each reply of the HTTP API
// login means for the login, the record and the application.
#include <cstring>

#include <json/value.h>
#include <json/writer.h>

#include "vq_conn/DevConnection.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/peer_json.h"
#include "vq_conn/session_conn.h"

namespace vqnet {

namespace {

struct error_code_row {
    const char* text;
    unsigned message;
};

const error_code_row kErrorCodes[] = {
    {"login_failed_or_block", login_msg::login_blocked}, {"illegal_param", login_msg::illegal_param},
    {"verify_failed", login_msg::auth_refused},          {"have_login", login_msg::have_login},
    {"black_ip", login_msg::black_ip},                   {"device_reboot", login_msg::device_reboot},
    {"need_double_check", login_msg::double_check},
};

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

std::uint8_t flag(const Json::Value& data, const char* name)
{
    return json_bool(data, name).value_or(false) ? 1 : 0;
}

bool is_switch_device(std::uint64_t dev_type)
{
    return ((dev_type >> 40) & 0xF) == 7;
}

const Json::Value* object_member(const Json::Value& object, const char* name)
{
    const Json::Value* member = json_member(object, name);
    return member && member->isObject() ? member : nullptr;
}

} // namespace

void session_conn::report_http_error(unsigned code, std::string_view body)
{
    const std::string text(body);
    LoginStatusFunc(static_cast<int>(code), boost::system::error_code(), "http_msg",
                    text.empty() ? nullptr : text.c_str());
}

bool session_conn::LoginStatusFunc(int status, std::string_view body, conn_stage stage, const std::string& cookie,
                                   const std::string& token, bool& switch_device)
{
    if (stopped)
        return false;
    if (gEnableLoginStatus) {
        // Bodies of failures are logged (they carry the device's reason); cookies and
        // tokens never are.
        if (status == 200)
            vqnet_log_printf("%s session_conn:LoginStatusFunc, http_code:%d, stage:%s\n", login_info.log_dev.c_str(),
                             status, conn_stage_text(stage));
        else
            vqnet_log_printf("%s session_conn:LoginStatusFunc, http_code:%d, stage:%s, body:%s\n",
                             login_info.log_dev.c_str(), status, conn_stage_text(stage),
                             body.empty() ? "empty" : std::string(body).c_str());
    }
    const int stage_number = static_cast<int>(stage);
    if (stage_number >= 1 && stage_number <= 4)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] login http code:%d, stage:%s\n",
                         m_logTag.c_str(), 0, static_cast<void*>(owner), status, conn_stage_text(stage));

    if (status != 200) {
        unsigned code = login_msg::http_failed;
        if (status == 401)
            code = login_msg::auth_refused;
        else if (status == 404)
            code = login_msg::not_found;
        else if (status == 400)
            code = message_of_400(body);
        report_http_error(code, body);
        return false;
    }
    switch (stage) {
    case conn_stage::login_range:
        return reply_login_range(body);
    case conn_stage::login_first:
        return reply_login(cookie, token);
    case conn_stage::device_info:
        return reply_device_info(body, switch_device);
    case conn_stage::channel_info:
        return reply_channel_info(body);
    case conn_stage::event_check:
        return reply_event_check(body);
    default:
        return true;
    }
}

bool session_conn::reply_login_range(std::string_view body)
{
    const std::optional<Json::Value> root = parse_json_object(body);
    if (!root)
        return false;
    const Json::Value* data = object_member(*root, "data");
    if (!data)
        return true;
    const bool first = json_bool(*data, "first_login_flag").value_or(false);
    login_info.password_enc = flag(*data, "password_enc");
    login_info.default_username = json_string(*data, "default_username").value_or(std::string());
    login_info.support_recover_password = flag(*data, "support_recover_password");
    login_info.use_recover_password = flag(*data, "use_recover_password");
    login_info.activation_pwd = flag(*data, "activation_pwd");
    login_info.syn_activation_pwd_enable = flag(*data, "syn_activation_pwd_enable");
    login_info.bHas_default_connect_pwd = flag(*data, "bHas_default_connect_pwd");
    login_info.bHas_system_default_pwd = flag(*data, "bHas_system_default_pwd");
    login_info.recover_password_need_authentication = flag(*data, "recover_password_need_authentication");
    login_info.set_recover_password_flag = flag(*data, "set_recover_password_flag");
    login_info.set_recover_password_enable = flag(*data, "set_recover_password_enable");
    if (first) {
        first_login = true;
        tell_owner(DevConnection::status_record_only);
        report_http_error(login_msg::not_activated, body);
        return false;
    }
    if (login_info.enable_http_api_version_check) {
        const Json::Value* version = json_member(*data, "http_api_version");
        if (!version || version->isNull()) {
            report_http_error(login_msg::api_version, body);
            return false;
        }
    }
    if (login_info.alarm_callback && !body.empty()) {
        Json::Value info(Json::objectValue);
        info["real_ip_or_id"] = login_info.ip_or_id;
        info["real_port"] = static_cast<unsigned>(login_info.port);
        info["protocol"] = login_info.protocol;
        info["ip"] = login_info.real_ip_or_id;
        info["port"] = static_cast<unsigned>(login_info.real_port);
        info["is_https"] = login_info.protocol == "https" ? 1 : 0;
        info["login_range_info"] = std::string(body);
        Json::Value root_out(Json::objectValue);
        root_out["info"] = info;
        Json::StreamWriterBuilder builder;
        const std::string text = Json::writeString(builder, root_out);
        reinterpret_cast<raw_data_callback>(login_info.alarm_callback)(
            login_msg::login_range, text.c_str(), static_cast<unsigned>(text.size()), login_info.user_data);
    }
    return true;
}

bool session_conn::reply_login(const std::string& cookie, const std::string& token)
{
    if (cookie.empty() || token.empty())
        return false;
    login_info.cookie = cookie;
    login_info.csrf_token = token;
    return true;
}

bool session_conn::reply_device_info(std::string_view body, bool& switch_device)
{
    const std::optional<Json::Value> root = parse_json_object(body);
    if (!root)
        return false;
    device_info_json = std::string(body);
    login_reply_len = kDeviceInfoRecordSize;
    const Json::Value* found = object_member(*root, "data");
    const Json::Value none(Json::objectValue);
    const Json::Value& data = found ? *found : none;
    char* record = login_reply.data();

    const std::optional<std::int64_t> channels = json_int64(data, "channel_num");
    const std::optional<std::int64_t> analog = json_int64(data, "analog_channel_num");
    const std::optional<std::int64_t> sys_channels = json_int64(data, "sys_channel_num");
    const std::optional<bool> new_schedule = json_bool(data, "support_new_schedule");
    const std::optional<bool> encryption = json_bool(data, "enable_encryption");
    const std::optional<std::uint64_t> dev_type = json_uint64(data, "dev_type");
    const std::optional<std::uint32_t> backcap = json_unsigned(data, "dev_play_backcap");
    const std::optional<bool> backward = json_bool(data, "support_backward_play");
    const std::optional<std::string> mac = json_string(data, "mac_addr");

    login_info.enable_encryption = encryption.value_or(false) ? 1 : 0;
    login_info.channel_num = static_cast<int>(channels.value_or(0));
    login_info.analog_channel_num = static_cast<int>(analog.value_or(0));

    const std::uint64_t type = dev_type.value_or(0);
    std::memcpy(record, &type, sizeof type);
    std::memset(record + 80, 0, 36);
    if (mac)
        std::memcpy(record + 80, mac->data(), std::min<std::size_t>(mac->size(), 36));
    record[166] = static_cast<char>(static_cast<std::uint8_t>(channels.value_or(0)));
    record[245] = static_cast<char>(static_cast<std::uint8_t>(analog.value_or(0)));
    record[282] = static_cast<char>(static_cast<std::uint8_t>(backcap.value_or(0)));
    if (backward.value_or(false))
        record[500] = static_cast<char>(static_cast<std::uint8_t>(record[500]) | 0x02);
    const std::uint32_t sys = static_cast<std::uint32_t>(sys_channels.value_or(0));
    std::memcpy(record + 724, &sys, sizeof sys);
    record[893] = new_schedule.value_or(false) ? 1 : 0;
    switch_device = is_switch_device(type);
    return true;
}

bool session_conn::reply_channel_info(std::string_view body)
{
    const std::optional<Json::Value> root = parse_json_object(body);
    if (!root)
        return false;
    std::vector<std::string> names;
    const Json::Value* data = object_member(*root, "data");
    const Json::Value* param = data ? object_member(*data, "channel_param") : nullptr;
    const Json::Value* items = param ? json_member(*param, "items") : nullptr;
    if (items && items->isArray()) {
        for (Json::ArrayIndex i = 0; i < items->size() && names.size() < DevConnection::kChannelNames; ++i)
            names.push_back(json_string((*items)[i], "channel").value_or(std::string()));
    }
    login_state = 1;
    conn_phase = false;
    conn_ticks = 0;
    tell_owner(DevConnection::status_logged_in);
    if (owner)
        owner->set_channel_names(names.begin(), names.end());
    if (!p2p_path_reported) {
        VQNetP2PModeInfo record;
        std::memset(&record, 0, sizeof record);
        record.size = sizeof record;
        report_path_mode(p2p_path, &record);
        p2p_path_reported = true;
    }
    if (stopped)
        return false;
    if (login_info.login_text_callback) {
        const std::string reply(body);
        reinterpret_cast<login_text_callback_fn>(login_info.login_text_callback)(
            login_info.protocol == "https" ? login_msg::https_login : login_msg::http_login, device_info_json.c_str(),
            reply.c_str(), login_info.user_data);
    }
    device_info_json.clear();
    return !stopped;
}

bool session_conn::reply_event_check(std::string_view body)
{
    if (login_info.alarm_callback) {
        std::uint64_t type = 0;
        std::memcpy(&type, login_reply.data(), sizeof type);
        const std::string text(body);
        reinterpret_cast<raw_data_callback>(login_info.alarm_callback)(
            is_switch_device(type) ? login_msg::switch_event_check : login_msg::event_check, text.c_str(),
            static_cast<unsigned>(text.size()), login_info.user_data);
    }
    return true;
}

} // namespace vqnet

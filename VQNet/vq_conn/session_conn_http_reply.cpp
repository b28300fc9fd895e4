// The HTTP reply entry of the connection state machine: what each reply of the HTTP API
// login means for the login, the record and the application.
#include <cstring>

#include <json/value.h>
#include <json/writer.h>

#include "vq_conn/DevConnection.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/http_login_reply.h"
#include "vq_conn/session_conn.h"

namespace vqnet {

void session_conn::report_http_error(unsigned code, std::string_view body)
{
    const std::string text(body);
    LoginStatusFunc(static_cast<int>(code), boost::system::error_code(), "http_msg",
                    text.empty() ? nullptr : text.c_str());
}

// Returns true only when the login may go on. A stopped session or a status other than 200 gives
// false before any stage handler runs. switch_device is passed to the device_info stage alone, so
// the other stages leave the caller's value as it was.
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
    // This log line does not depend on gEnableLoginStatus. Stages numbered outside 1 to 4 are left
    // out of it.
    const int stage_number = static_cast<int>(stage);
    if (stage_number >= 1 && stage_number <= 4)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] login http code:%d, stage:%s\n",
                         m_logTag.c_str(), 0, static_cast<void*>(owner), status, conn_stage_text(stage));

    if (status != 200) {
        // The application gets the code chosen from status and body, not the raw HTTP status.
        report_http_error(http_failure_message(status, body), body);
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
    // For the remaining stages a status of 200 is enough, and their bodies are not read.
    default:
        return true;
    }
}

// Two refusals, first_login and no_api_version, are reported to the application here. An
// unparsable body fails without a report, and a reply without data lets the login go on but skips
// the callback below.
bool session_conn::reply_login_range(std::string_view body)
{
    switch (read_login_range_reply(body, login_info)) {
    case login_range_verdict::unparsable:
        return false;
    case login_range_verdict::no_data:
        return true;
    case login_range_verdict::first_login:
        first_login = true;
        tell_owner(DevConnection::status_record_only);
        report_http_error(login_msg::not_activated, body);
        return false;
    case login_range_verdict::no_api_version:
        report_http_error(login_msg::api_version, body);
        return false;
    case login_range_verdict::accepted:
        break;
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
        // The callback gets a pointer into a local string, so the text is valid only until it
        // returns. The size does not count the closing zero.
        reinterpret_cast<raw_data_callback>(login_info.alarm_callback)(
            login_msg::login_range, text.c_str(), static_cast<unsigned>(text.size()), login_info.user_data);
    }
    return true;
}

// Both values are needed. If either is empty, the login record keeps its earlier cookie and token.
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
    if (!read_device_info(body, login_reply.data(), login_info, switch_device))
        return false;
    // Kept because the login text callback in reply_channel_info passes this body on together with
    // the channel reply. A failed read returns before this, so the old text and length stay.
    device_info_json = std::string(body);
    login_reply_len = kDeviceInfoRecordSize;
    return true;
}

// Completes the login. The names are parsed first, so a bad body fails before the state changes or
// the owner hears of a login.
bool session_conn::reply_channel_info(std::string_view body)
{
    const std::optional<std::vector<std::string>> names = read_channel_names(body, DevConnection::kChannelNames);
    if (!names)
        return false;
    login_state = 1;
    conn_phase = false;
    conn_ticks = 0;
    tell_owner(DevConnection::status_logged_in);
    if (owner)
        owner->set_channel_names(names->begin(), names->end());
    if (!p2p_path_reported) {
        VQNetP2PModeInfo record;
        std::memset(&record, 0, sizeof record);
        // The record carries its own size and is otherwise zeroed before report_path_mode gets it.
        // The flag set afterwards keeps a further channel reply from reporting the path again.
        record.size = sizeof record;
        report_path_mode(p2p_path, &record);
        p2p_path_reported = true;
    }
    // Read again because a stop may have come since the check on entry. The application then gets
    // no login text.
    if (stopped)
        return false;
    if (login_info.login_text_callback) {
        const std::string reply(body);
        reinterpret_cast<login_text_callback_fn>(login_info.login_text_callback)(
            login_info.protocol == "https" ? login_msg::https_login : login_msg::http_login, device_info_json.c_str(),
            reply.c_str(), login_info.user_data);
    }
    // Cleared only after the callback, which was given a pointer into this string. A stop made
    // during the callback turns the result to false.
    device_info_json.clear();
    return !stopped;
}

bool session_conn::reply_event_check(std::string_view body)
{
    if (login_info.alarm_callback) {
        std::uint64_t type = 0;
        // The type is the first eight bytes of the login reply, which reply_device_info had
        // filled. It decides which of the two message codes goes out. Copying the bytes avoids an
        // unaligned read.
        std::memcpy(&type, login_reply.data(), sizeof type);
        const std::string text(body);
        reinterpret_cast<raw_data_callback>(login_info.alarm_callback)(
            is_switch_device(type) ? login_msg::switch_event_check : login_msg::event_check, text.c_str(),
            static_cast<unsigned>(text.size()), login_info.user_data);
    }
    return true;
}

} // namespace vqnet

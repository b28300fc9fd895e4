// The live view's HTTP-API path: a stream key per pass, one live client of the stream
// interface for the preview's whole life, fresh session data for it on later passes.
#include <cstring>

#include <json/reader.h>
#include <json/value.h>

#include "VQNetStream.h"
#include "vq_common/secret_text.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/DevConnection.h"
#include "vq_preview/DevPreview.h"
#include "vq_job/dev_job_common.h"
#include "vq_stream/session_text.h"
#include "vq_stream/stream_client.h"

namespace vqnet {

namespace {

// Accepts text only when its root is a JSON object: an array or a bare number would parse too, but
// looking up a member by name on it is an error in jsoncpp. text must not be null, as its length
// is taken first.
bool parse_object(const char* text, Json::Value& out)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text, text + std::strlen(text), &out, &errors) && out.isObject();
}

} // namespace

// Runs one session and returns when it is over. m_liveHandle outlives the pass, so the first
// successful pass creates the client and later ones only hand it new session data.
void DevPreview::HttpPass()
{
    std::string key_id, key;
    bool generation = false;
    int login_type = 0;
    if (!m_keyFetcher->get_private_key(key_id, key, generation, login_type))
        return;
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_LIVE, "[%s ch:%d this:%p] get private_key success\n", m_name.c_str(),
                     static_cast<int>(m_channel), static_cast<void*>(this));
    std::uint32_t index;
    {
        // Index and running flag change together, before the client learns the index, so a close
        // report for an older session cannot end this one.
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        index = ++m_sessionIndex;
        m_sessionRunning = true;
    }
    Json::Value v;
    v["id"] = key_id;
    v["key"] = key;
    v["ip"] = m_conn->device_address();
    v["media port"] = m_conn->device_port();
    // These three go out only when the client is created; an update leaves them out.
    if (!m_liveHandle) {
        v["version"] = generation ? "v0" : "v1";
        v["channel"] = m_channel;
        v["stream type"] = vq::stream_type_text(m_streamType, true);
    }
    v["auto connect"] = 0;
    v["session_index"] = index;
    v["login_type_vq_p2p"] = m_conn->login_type() == kOwnP2pLoginType ? 1 : 0;
    v["log_dev"] = m_name;
    std::string text = vq::styled_json(v);
    cleanse_secret(key);
    v["key"] = "";
    if (!m_liveHandle) {
        vq_net_stream_param param{};
        param.json = text.c_str();
        param.status_callback = &DevPreview::http_status_callback_fun;
        param.data_callback = &DevPreview::http_data_callback_fun;
        param.user = this;
        m_liveHandle = vq_net_start_preview(&param);
    } else {
        vq_net_update_session_info(m_liveHandle, text.c_str());
    }
    // The text holds the key as well, and is needed until the call above has returned.
    cleanse_secret(text);
    if (!m_liveHandle) {
        m_sessionRunning = false; // no client: the pass ends and the next one tries again
        return;
    }
    // A stop wakes the wait at once, while a closed session or a lost login is noticed after one
    // step at the latest.
    while (m_sessionRunning && m_conn->logged_in) {
        if (m_stopEvent.WaitEvent(live_preview_timing().session_step_ms) == 1)
            break;
    }
}

void DevPreview::http_status_callback_fun(const char* json, void* user)
{
    if (!json || !user)
        return;
    auto* self = static_cast<DevPreview*>(user);
    Json::Value v;
    if (!parse_object(json, v))
        return;
    const Json::Value& status = v["status"];
    // A missing or non-string status becomes empty text, as asString would throw on an array or
    // object.
    const std::string text = status.isString() ? status.asString() : std::string();
    if (text == VQ_NET_STREAM_STATUS_NETWORK_CLOSED) {
        const Json::Value& index = v["session_index"];
        if (index.isUInt()) {
            std::lock_guard<std::mutex> lock(self->m_sessionMutex);
            // With session 5 current, a close for 4 is stale and ignored, while one for 5 ends the
            // wait in HttpPass. A close without a usable index changes nothing here.
            if (index.asUInt() >= self->m_sessionIndex)
                self->m_sessionRunning = false;
        }
    } else if (text == VQ_NET_STREAM_STATUS_FRAME_ARRIVED) {
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_LIVE, "[%s ch:%d this:%p] network frame arrieved\n",
                         self->m_name.c_str(), static_cast<int>(self->m_channel), static_cast<void*>(self));
    }
    // The range check comes before the cast: 70000 would otherwise be cut to port 4464.
    if (v.isMember("local_tcp_port") && v["local_tcp_port"].isUInt() && v["local_tcp_port"].asUInt() <= 0xFFFF)
        self->m_keyFetcher->register_p2p_mode_listen(static_cast<p2p_mode_job*>(self),
                                                     static_cast<std::uint16_t>(v["local_tcp_port"].asUInt()),
                                                     class_info::preview);
    self->notify_status_text(json);
}

bool DevPreview::http_data_callback_fun(const char* frame, unsigned length, void* user)
{
    if (!user)
        return true;
    auto* self = static_cast<DevPreview*>(user);
    // The lock stays held through the callbacks, so a subscriber must not take it from inside its
    // own.
    std::lock_guard<std::mutex> lock(self->m_subscriberMutex);
    for (PreviewSubscriber& s : self->m_subscribers)
        if (s.request.data_callback)
            s.request.data_callback(const_cast<char*>(frame), length, s.request.user_data);
    return true;
}

} // namespace vqnet

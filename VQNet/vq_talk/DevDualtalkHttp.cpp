// The talk job's HTTP-API path: a stream key, one talk stream of the stream interface, and
// the wait until that stream ends, the job stops or the login is lost.
#include <cstring>
#include <exception>
#include <memory>

#include <json/reader.h>
#include <json/value.h>

#include "VQNetStream.h"
#include "vq_common/secret_text.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/DevConnection.h"
#include "vq_talk/DevDualtalk.h"
#include "vq_job/dev_job_common.h"
#include "vq_stream/session_text.h"
#include "vq_stream/stream_client.h"

namespace vqnet {

// Runs on the receive worker and blocks until the talk is over. It never stops the stream itself:
// Recv() calls StopStream() after any return from here.
void DevDualtalkWrapper::HttpTalk()
{
    m_framesArriving = false;
    std::string key_id, key;
    bool generation = false;
    int login_type = 0;
    if (!m_keyFetcher->get_private_key(key_id, key, generation, login_type))
        return;
    std::uint32_t index;
    {
        // Done before the stream starts, because its status callback may run before the start call
        // returns; setting the flag later could overwrite an early close.
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        index = ++m_sessionIndex;
        m_sessionActive = true;
    }
    Json::Value v = vq::session_text_head(key_id, key, m_conn->device_address(), m_conn->device_port(), index,
                                          login_type == kOwnP2pLoginType, m_name);
    // The key now lives on in the JSON value; the text built from it is wiped after the start
    // call.
    cleanse_secret(key);
    v["version"] = generation ? "v0" : "v1";
    v["channel"] = m_param.channel;
    v["half duplex"] = half_duplex();
    // analog_channel wins when both flags are set, so the two members are never sent together.
    if (m_param.analog_channel)
        v["analogy_channel"] = 1;
    else if (m_param.speaker_channel)
        v["speaker_channel"] = 1;
    std::string text = vq::styled_json(v);
    v["key"] = "";

    vq_net_stream_param param{};
    param.json = text.c_str();
    param.status_callback = &DevDualtalkWrapper::http_status_callback_fun;
    param.data_callback = &DevDualtalkWrapper::http_data_callback_fun;
    param.user = this;
    // The device entry is used only when none of the three channel flags is set.
    const bool to_device = !m_param.channel_talk && !m_param.analog_channel && !m_param.speaker_channel;
    void* handle = to_device ? vq_net_start_talk_to_device(&param) : vq_net_start_talk_to_channel(&param);
    cleanse_secret(text);
    {
        // Until the handle is stored here, SendData() finds null and refuses frames.
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        m_playId = handle;
    }
    if (!handle) {
        // A stream that cannot start (out of memory) ends the talk like any other end.
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] talk stream start failed\n",
                         m_name.c_str(), static_cast<int>(m_param.channel), static_cast<void*>(this));
        m_sessionActive = false;
        return;
    }
    // Only a stop wakes this wait. A closed stream or a lost login just changes what the loop
    // condition reads, so it is noticed at the next step, up to 5000 ms later by default.
    while (m_sessionActive && m_conn->login_event.WaitEvent(0) == 1) {
        if (m_stopEvent.WaitEvent(talk_timing().session_step_ms) == 1)
            break;
    }
}

// Takes the handle under the mutex but stops the stream outside it: the status callback locks the
// same mutex, and a stop that waited for that callback would otherwise hang. A second call finds
// null and does nothing.
void DevDualtalkWrapper::StopStream()
{
    void* handle;
    {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        handle = m_playId;
        m_playId = nullptr;
        m_framesArriving = false;
    }
    if (handle)
        vq_net_stop_talk(handle);
}

void DevDualtalkWrapper::http_status_callback_fun(const char* text, void* job)
{
    if (!text || !job)
        return;
    auto* self = static_cast<DevDualtalkWrapper*>(job);
    Json::Value v;
    if (!parse_caller_json(text, v) || !v.isObject())
        return;
    // A missing or non-string status becomes an empty string, which matches neither case below but
    // is still passed on to the caller.
    const Json::Value& status = v["status"];
    const std::string s = status.isString() ? status.asString() : std::string();
    if (s == VQ_NET_STREAM_STATUS_NETWORK_CLOSED) {
        self->m_framesArriving = false;
        const Json::Value& index = v["session_index"];
        if (index.isUInt()) {
            std::lock_guard<std::mutex> lock(self->m_sessionMutex);
            // A close that belongs to an earlier session is ignored: with m_sessionIndex at 2,
            // index 1 changes nothing and index 2 ends the wait in HttpTalk().
            if (index.asUInt() >= self->m_sessionIndex)
                self->m_sessionActive = false;
        }
    } else if (s == VQ_NET_STREAM_STATUS_FRAME_ARRIVED) {
        // From here on SendData() accepts the caller's frames.
        self->m_framesArriving = true;
    }
    // Such a notice is kept from the log and the caller, though its status has already taken
    // effect above.
    if (v.isMember("local_tcp_port"))
        return;
    if (gEnableDualtalkStatus)
        vqnet_log_printf("%s dualtalk=%p %s\n", self->m_name.c_str(), static_cast<void*>(self), text);
    if (self->m_param.status_callback)
        self->m_param.status_callback(text, self->m_param.user_data);
}

// Returns true in every case, so dropping data after a stop is not signalled to the stream.
bool DevDualtalkWrapper::http_data_callback_fun(const char* data, unsigned length, void* job)
{
    if (!job || !data || length == 0)
        return true;
    auto* self = static_cast<DevDualtalkWrapper*>(job);
    if (self->m_param.data_callback && !self->m_stop)
        self->m_param.data_callback(data, length, self->m_param.user_data);
    return true;
}

} // namespace vqnet

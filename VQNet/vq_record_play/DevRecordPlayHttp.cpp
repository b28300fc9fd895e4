// The remote playback's HTTP-API path: a stream key per pass, one remote-playback client
// of the stream interface for the job's whole life, fresh session data for it on later
// passes (it then continues from its last delivered key frame).
#include <cstdio>
#include <cstring>
#include <exception>

#include <json/reader.h>
#include <json/value.h>

#include "VQNetStream.h"
#include "vq_common/secret_text.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/DevConnection.h"
#include "vq_record_play/DevRecordPlay.h"
#include "vq_job/dev_job_common.h"
#include "vq_stream/session_text.h"
#include "vq_stream/stream_client.h"

namespace vqnet {

namespace {

// Goes out only with the start that creates the stream client; an update of an existing one does
// not carry it.
constexpr int kFramesPerRequest = 200;

// Zero-pads each field, so hour 7, minute 5, second 9 end the text as "07:05:09". The values are
// printed as they stand, with no range check or time zone conversion.
std::string time_text(const DateTime& t)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

} // namespace

// Runs one pass on the calling thread and returns when the pass is over. Each of its three exits
// reports kPlayClosed; only a failed start also waits here before returning.
void DevRecordPlayWrapper::HttpPass()
{
    m_framesArriving = false;
    std::string key_id, key;
    bool generation = false;
    int login_type = 0;
    if (!m_keyFetcher->get_private_key(key_id, key, generation, login_type)) {
        notify_status(kPlayClosed);
        return;
    }
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] get private_key success\n",
                     m_name.c_str(), static_cast<int>(m_channel), static_cast<void*>(this));
    std::uint32_t index;
    {
        // The index is raised and m_running set under the mutex the status callback takes to
        // compare indexes. A close of an earlier session therefore cannot clear the m_running set
        // here.
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        index = ++m_sessionIndex;
        m_running = true;
    }
    Json::Value v = vq::session_text_head(key_id, key, m_conn->device_address(), m_conn->device_port(), index,
                                          login_type == kOwnP2pLoginType, m_name);
    cleanse_secret(key);
    // The time range and filters go only with the start that creates the handle. Once there is a
    // handle, the head alone is sent as the update.
    if (!m_playHandle) {
        v["version"] = generation ? "v0" : "v1";
        v["channel"] = m_request.channel;
        v["stream type"] = vq::stream_type_text(m_request.stream_type, false);
        v["record type"] = m_request.record_type;
        v["begin time"] = time_text(m_request.begin_time);
        v["end time"] = time_text(m_request.end_time);
        v["original begin time"] = time_text(m_request.original_begin_time);
        v["original end time"] = time_text(m_request.original_end_time);
        v["speed control"] = playback_speed_of(m_request.control);
        v["request frame count"] = kFramesPerRequest;
        Json::Value ex(Json::arrayValue);
        for (std::uint32_t t : m_request.extended_types)
            ex.append(t);
        v["record_type_ex"] = ex;
        v["dst_flag"] = static_cast<int>(m_request.dst_flag);
        Json::Value arr;
        // The caller's own JSON text: null or unparsable input leaves the field out and the pass
        // goes on.
        if (m_request.record_type_array && parse_caller_json(m_request.record_type_array, arr))
            v["record_type_arr"] = arr;
    }
    std::string text = vq::styled_json(v);
    v["key"] = "";
    int rc = -1;
    if (m_playHandle) {
        rc = vq_net_update_session_info(m_playHandle, text.c_str());
    } else {
        vq_net_stream_param param{};
        param.json = text.c_str();
        param.status_callback = &DevRecordPlayWrapper::http_status_callback_fun;
        param.data_callback = &DevRecordPlayWrapper::http_data_callback_fun;
        // Both callbacks cast this raw pointer back, so the object has to outlive their last call.
        param.user = this;
        // Marker A wins; each marker goes with the first start that used it.
        std::uintptr_t markers = 0;
        if (m_request.marker_a) {
            markers = 1;
            m_request.marker_a = 0;
        } else if (m_request.marker_b) {
            markers = 1u << 8;
            m_request.marker_b = 0;
        }
        // Carries a number in pointer form, not an address: 1 for marker A, 256 for marker B, null
        // for neither. With both set, only marker A is cleared, so B remains for a later start.
        param.kind_specific = reinterpret_cast<void*>(markers);
        param.options = m_request.extra_json;
        void* handle = vq_net_start_remote_playback(&param);
        {
            // The start call is made before locking, because a network-closed status takes this
            // mutex too and would block if it came in while the call ran under the lock.
            std::lock_guard<std::mutex> lock(m_sessionMutex);
            m_playHandle = handle;
        }
        rc = handle ? 0 : -1;
    }
    // Wiped only now because the stream calls read the session data, key included, through a
    // pointer into this string.
    cleanse_secret(text);
    if (rc != 0) {
        // No stream could start (out of memory): the attempt ends and the next one, after
        // a pause, tries again.
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] playback stream start failed:%d\n",
                         m_name.c_str(), static_cast<int>(m_channel), static_cast<void*>(this), rc);
        m_running = false;
        notify_status(kPlayClosed);
        // Waiting on the stop event instead of sleeping lets a stop cut the pause short.
        if (m_reconnect)
            m_stopEvent.WaitEvent(remote_play_timing().retry_after_fail_ms);
        return;
    }
    // The pass lasts until the status callback clears m_running, the login event is no longer set
    // or the stop event fires. The first two are polled, so they may be noticed one
    // session_step_ms late. The handle stays open, which sends the next pass down the update
    // branch.
    while (m_running && m_conn->login_event.WaitEvent(0) == 1) {
        if (m_stopEvent.WaitEvent(remote_play_timing().session_step_ms) == 1)
            break;
    }
    notify_status(kPlayClosed);
}

// Follows the stream's state for HttpPass and then hands the unchanged text on. Text that does not
// parse to a JSON object is dropped before either happens.
void DevRecordPlayWrapper::http_status_callback_fun(const char* json, void* user)
{
    if (!json || !user)
        return;
    auto* self = static_cast<DevRecordPlayWrapper*>(user);
    Json::Value v;
    if (!parse_caller_json(json, v) || !v.isObject())
        return;
    const Json::Value& status = v["status"];
    // The type is tested first because asString throws on an object or array.
    const std::string text = status.isString() ? status.asString() : std::string();
    if (text == VQ_NET_STREAM_STATUS_NETWORK_CLOSED) {
        self->m_framesArriving = false;
        const Json::Value& index = v["session_index"];
        if (index.isUInt()) {
            std::lock_guard<std::mutex> lock(self->m_sessionMutex);
            // With m_sessionIndex at 4, a late close carrying 3 is ignored, while one carrying 4
            // ends the loop in HttpPass. A close without an unsigned index leaves m_running alone.
            if (index.asUInt() >= self->m_sessionIndex)
                self->m_running = false;
        }
    } else if (text == VQ_NET_STREAM_STATUS_FRAME_ARRIVED) {
        self->m_framesArriving = true;
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] network frame arrieved\n",
                         self->m_name.c_str(), static_cast<int>(self->m_channel), static_cast<void*>(self));
    }
    // A port message ends here and is not forwarded, even when its port is unusable. The range
    // test comes before the cast, which would turn 65536 into 0.
    if (v.isMember("local_tcp_port")) {
        if (v["local_tcp_port"].isUInt() && v["local_tcp_port"].asUInt() <= 0xFFFF)
            self->m_keyFetcher->register_p2p_mode_listen(static_cast<p2p_mode_job*>(self),
                                                         static_cast<std::uint16_t>(v["local_tcp_port"].asUInt()),
                                                         class_info::record_play);
        return;
    }
    if (gEnableRecordPlayStatus)
        vqnet_log_printf("%s ch:%d recordplay=%p %s\n", self->m_name.c_str(), static_cast<int>(self->m_channel),
                         static_cast<void*>(self), json);
    self->notify_status_text(json);
}

// With no receiver the answer is true, the same as for a nonzero return from the caller's
// callback; a zero return becomes false.
bool DevRecordPlayWrapper::http_data_callback_fun(const char* data, unsigned length, void* user)
{
    if (!user)
        return true;
    auto* self = static_cast<DevRecordPlayWrapper*>(user);
    if (!self->m_request.data_callback)
        return true;
    return self->m_request.data_callback(data, length, self->m_request.user_data) != 0;
}

} // namespace vqnet

// The record download over the HTTP API: the stream key, the download text for the
// stream client, which receives and writes, and the relay of its status texts.
#include <json/reader.h>
#include <json/value.h>
#include <openssl/crypto.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "BaseRecordFile.h"
#include "VQNetStream.h"
#include "vq_common/vq_bytes.h"
#include "vq_conn/DevConnection.h"
#include "vq_download/DevDownloadRecord.h"
#include "vq_conn/GetPrivateKey.h"
#include "vq_job/dev_job_common.h"
#include "vq_stream/session_text.h"
#include "vq_stream/stream_client.h"

namespace vqnet {

namespace {

constexpr int kFramesPerRequest = 200;
constexpr std::uint32_t kAliveStepMs = 5000;

std::string entry_time(const std::uint8_t* p)
{
    DateTime t;
    std::memcpy(&t, p, sizeof t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

bool parse_text(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

void wipe(std::string& s)
{
    if (!s.empty())
        OPENSSL_cleanse(&s[0], s.size());
}

} // namespace

std::string DevDownloadRecordImpl::HttpRequestText(const std::string& key_id, const std::string& key,
                                                   bool generation, int login_type, std::uint32_t index, bool first)
{
    Json::Value v = vq::session_text_head(key_id, key, m_conn->device_address(), m_conn->device_port(), index,
                                          login_type == kOwnP2pLoginType, m_conn->log_tag);
    if (first) {
        const std::uint8_t* e = m_req.entries[0].bytes.data();
        v["version"] = generation ? "v0" : "v1";
        v["channel"] = m_req.channel;
        v["stream type"] = vq::stream_type_text(m_req.stream_type, false);
        v["record type"] = load_u32(e + 20);
        v["begin time"] = entry_time(e + 4);
        v["end time"] = entry_time(e + 12);
        v["request frame count"] = kFramesPerRequest;
        v["file name"] = m_req.entries[0].path;
        if (m_req.by_time) {
            v["file size"] = Json::UInt64(m_req.expected_size);
            v["max single file size"] = m_req.max_file_mib > 0 ? m_req.max_file_mib : 0;
        } else {
            v["file size"] = load_u32(e + 24);
            v["disk event id"] = static_cast<std::int32_t>(load_u32(e + 32));
            v["record id"] = static_cast<std::int32_t>(load_u32(e + 28));
        }
        v["password"] = m_req.password;
        if (!m_req.exe_name.empty())
            v["exe name"] = m_req.exe_name;
        Json::Value ex(Json::arrayValue);
        for (int i = 0; i < 4; ++i)
            ex.append(m_req.by_time ? m_req.extended_types[i] : load_u32(e + 48 + 4 * i));
        v["record_type_ex"] = ex;
        Json::Value arr;
        if (!m_req.record_type_arr.empty() && parse_text(m_req.record_type_arr, arr))
            v["record_type_arr"] = arr;
    }
    std::string text = vq::styled_json(v);
    v["key"] = "";
    v["password"] = "";
    return text;
}

DevDownloadRecordImpl::pass_end DevDownloadRecordImpl::HttpPass()
{
    // The stream client downloads one recording: a list of several cannot be taken.
    if (m_req.entries.size() != 1) {
        Report(kFileError, 0);
        m_running = false;
        return pass_end::done;
    }
    std::string key_id, key;
    bool generation = false;
    int login_type = 0;
    if (!m_keyFetcher->get_private_key(key_id, key, generation, login_type))
        return pass_end::retry;
    std::uint32_t index;
    {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        index = ++m_sessionIndex;
        m_alive = true;
    }
    last_p2p_mode = INT_MAX; // each pass reports its first path mode
    std::string text = HttpRequestText(key_id, key, generation, login_type, index, m_client == nullptr);
    wipe(key);
    if (m_client) {
        vq_net_update_session_info(m_client, text.c_str());
    } else {
        vq_net_download_param p{};
        p.json = text.c_str();
        p.status_callback = &DevDownloadRecordImpl::http_status_callback_fun;
        p.data_callback = &DevDownloadRecordImpl::http_data_callback_fun;
        p.user = this;
        const bool resumed = m_resume && m_pos.stream_state.size() == VQ_NET_DOWNLOAD_STATE_SIZE;
        p.resume_state = resumed ? m_pos.stream_state.data() : nullptr;
        p.options = m_req.extra_json.empty() ? nullptr : m_req.extra_json.c_str();
        void* client = m_req.by_time ? vq_net_start_download_by_time(&p) : vq_net_start_download_by_file(&p);
        wipe(text);
        if (!client) {
            // Without a stream client nothing can be downloaded: the job ends with the
            // file error, never with a success.
            Report(kFileError, 0);
            m_running = false;
            return pass_end::done;
        }
        if (resumed) {
            // The client took the record file of the state over.
            std::memset(m_pos.stream_state.data() + 48, 0, 8);
        }
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        m_client = client;
    }
    wipe(text);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_sessionMutex);
            if (!m_alive)
                break;
        }
        if (m_wake.WaitEvent(kAliveStepMs) == 1 || !m_running || m_streamEnded)
            return pass_end::done;
        if (m_conn->login_event.WaitEvent(0) != 1)
            break;
    }
    m_keyFetcher->unregister_p2p_mode_listen(static_cast<p2p_mode_job*>(this));
    return m_running ? pass_end::retry : pass_end::done;
}

void DevDownloadRecordImpl::EndHttpClient()
{
    void* client;
    {
        std::lock_guard<std::mutex> lock(m_sessionMutex);
        client = m_client;
        m_client = nullptr;
    }
    if (!client)
        return;
    if (m_pause) {
        m_pos.stream_state.assign(VQ_NET_DOWNLOAD_STATE_SIZE, 0);
        vq_net_stop_download_by_pause(client, m_pos.stream_state.data());
    } else {
        vq_net_stop_download(client);
    }
    // The client is gone: no registration follows this one.
    m_keyFetcher->unregister_p2p_mode_listen(static_cast<p2p_mode_job*>(this));
}

void DevDownloadRecordImpl::ReportHttpEnd()
{
    // A download whose writing failed has had its 294; a paused one goes on later.
    if (!m_streamEnded || m_writeFailed || m_pause)
        return;
    if (m_req.status) {
        m_req.status("{\"status\":\"download ok\"}", m_req.user);
        m_req.status("{\"status\":\"download close\"}", m_req.user);
    }
    // The stream client downloads one entry: its end is the entry's and the download's.
    if (!m_req.by_time)
        Report(kEntryComplete, 0);
    Report(kComplete, 0);
}

void DevDownloadRecordImpl::notify_status_text(const char* text)
{
    if (m_req.status && text)
        m_req.status(text, m_req.user);
}

void DevDownloadRecordImpl::http_status_callback_fun(const char* json, void* job)
{
    if (!json || !job)
        return;
    auto* self = static_cast<DevDownloadRecordImpl*>(job);
    Json::Value v;
    if (!parse_text(json, v) || !v.isObject())
        return;
    const Json::Value& status = v["status"];
    const std::string text = status.isString() ? status.asString() : std::string();
    if (text == VQ_NET_STREAM_STATUS_NETWORK_CLOSED) {
        const Json::Value& index = v["session_index"];
        std::lock_guard<std::mutex> lock(self->m_sessionMutex);
        if (index.isUInt() && index.asUInt() >= self->m_sessionIndex)
            self->m_alive = false;
    }
    if (v.isMember("local_tcp_port")) {
        // The stream's own port: path-mode notices for it (a mapped device) come to the job.
        const Json::Value& port = v["local_tcp_port"];
        if (port.isUInt() && port.asUInt() > 0 && port.asUInt() <= 0xFFFF)
            self->m_keyFetcher->register_p2p_mode_listen(static_cast<p2p_mode_job*>(self),
                                                         static_cast<std::uint16_t>(port.asUInt()),
                                                         class_info::record_download);
        return;
    }
    if (text == VQ_NET_STREAM_STATUS_WRITE_FAILED || text == VQ_NET_STREAM_STATUS_ENCRYPT_FAILED ||
        text == VQ_NET_STREAM_STATUS_NEED_PASSWORD) {
        // The download can no longer succeed: the caller hears it once (one 294, one
        // text), and the job ends (its worker stops the client; nothing more is written).
        if (self->m_writeFailed.exchange(true))
            return;
        self->Report(kFileError, 0);
        self->m_running = false;
        self->m_wake.SetEvent();
    }
    if (text == VQ_NET_STREAM_STATUS_FILE_END || text == "file play end") {
        // The end of the recording: the worker stops the client, which closes the file,
        // and then reports the finished download (nothing when the writing failed).
        self->m_streamEnded = true;
        self->m_running = false;
        self->m_wake.SetEvent();
        return;
    }
    if (text == VQ_NET_STREAM_STATUS_DOWNLOAD_PERCENT) {
        const Json::Value& percent = v["percent"];
        if (percent.isInt() && percent.asInt() >= 0 && percent.asInt() <= 100)
            self->Report(kProgress, percent.asInt());
    }
    if (self->m_req.status)
        self->m_req.status(json, self->m_req.user);
}

int DevDownloadRecordImpl::http_data_callback_fun(const char* frame, unsigned length, void* job)
{
    auto* self = static_cast<DevDownloadRecordImpl*>(job);
    if (!self || !frame)
        return 1;
    const int write = self->m_req.data ? self->m_req.data(frame, length, self->m_req.user) : 1;
    if (self->m_req.by_time && self->m_req.expected_size == 0 && length >= kFrameHeadSize)
        self->HttpTimeProgress(reinterpret_cast<const std::uint8_t*>(frame), write != 0);
    return write;
}

} // namespace vqnet

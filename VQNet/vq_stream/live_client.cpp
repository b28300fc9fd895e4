/*
 * Builds the live-view request and starts the client that sends it. start_client makes a
 * live_client on its handle; when the stream client packs its request, the two packer methods read
 * channel, stream mode and index time from that handle. A new session text stops the running
 * client, changes the handle and starts another client.
 */
#include "vq_stream/live_client.h"

#include <new>

#include "vq_common/vq_net_log.h"
#include "vq_stream/session_text.h"

namespace vq {

live_client::live_client(io_context& io, base_client_wrapper* wrapper)
    : stream_client(io, VQNET_MOD_LIVE, wrapper, stream_kind::live)
{
}

void live_client::packer_msg_type(Json::Value& head)
{
    head["msg_type"] = 1;
}

void live_client::packer_json_body(Json::Value& body)
{
    base_client_wrapper* w = wrapper();
    if (!w)
        return;
    body["channel"] = static_cast<int>(w->session.channel);
    body["stream_mode"] = w->stream_mode;
    // Zero stands for no index time, so the field is left out of the request.
    if (w->index_time != 0)
        body["index_time"] = static_cast<Json::UInt64>(w->index_time);
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_LIVE,
                     "[%s ch:%d this:%p] <packer_json_body>, preview_ch_%d, stream:%s, index_time_:%lld\n",
                     log_name().c_str(), static_cast<int>(channel()), static_cast<const void*>(this),
                     static_cast<int>(w->session.channel), w->stream_mode.c_str(),
                     static_cast<long long>(w->index_time));
}

vq_live_client_wrapper::~vq_live_client_wrapper()
{
    release_client("~vq_live_client_wrapper");
}

int vq_live_client_wrapper::start_client(bool auto_reconnect, const char* what)
{
    // The local shared_ptr keeps the client alive for the log line below.
    const std::shared_ptr<live_client> c = start_stream_client<live_client>(*this, auto_reconnect);
    if (!c)
        return -1;
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_LIVE, "[%s ch:%d this:%p] <%s>, preview_ch_%d, stream:%s\n",
                     c->log_name().c_str(), static_cast<int>(c->channel()), static_cast<const void*>(c.get()), what,
                     static_cast<int>(session.channel), stream_mode.c_str());
    return 0;
}

int vq_live_client_wrapper::update_session_info(const char* json)
{
    Json::Value v;
    if (!parse_session_text(json, v))
        return -3;
    // Stopped before the session fields change, since a running client's request reads them; when
    // the stop fails, the handle keeps its old keys.
    if (client && stop_client("net_update_session_info") != 0)
        return -1;
    apply_session_keys(v, *this, true);
    session_id.clear();
    check_id.clear();
    return start_client(false, "start_reset");
}

} // namespace vq

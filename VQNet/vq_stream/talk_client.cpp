#include "vq_stream/talk_client.h"

#include "vq_common/vq_net_log.h"
#include "vq_stream/session_text.h"

namespace vq {

talk_client::talk_client(io_context& io, base_client_wrapper* wrapper, bool half_duplex)
    : stream_client(io, VQNET_MOD_TALK, wrapper, stream_kind::talk)
{
    first_frame_status_at_start = half_duplex;
}

void talk_client::packer_msg_type(Json::Value& head)
{
    head["msg_type"] = 11;
}

void talk_client::packer_json_body(Json::Value& body)
{
    base_client_wrapper* w = wrapper();
    if (!w)
        return;
    const int ch = static_cast<int>(w->session.channel);
    // Talk with the device as a whole names no channel at all.
    if (ch >= 0) {
        body["channel"] = ch;
        if (w->session.analog_channel)
            body["analogy_channel"] = true;
        else if (w->session.speaker_channel)
            body["speaker_channel"] = true;
    }
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_TALK, "[%s ch:%d this:%p] <packer_json_body>, talk_ch_%d\n",
                     log_name().c_str(), static_cast<int>(channel()), static_cast<const void*>(this), ch);
}

vq_talk_client_wrapper::~vq_talk_client_wrapper()
{
    release_client("~vq_talk_client_wrapper");
}

int vq_talk_client_wrapper::start_client(bool auto_reconnect, const char* what)
{
    // A refused talk is not retried (the stream protocol turns reconnection off on a
    // refusal); a lost link is, when the start asked for it.
    const std::shared_ptr<talk_client> c = start_stream_client<talk_client>(*this, auto_reconnect, half_duplex);
    if (!c)
        return -1;
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_TALK, "[%s ch:%d this:%p] <%s>, talk_ch_%d\n", c->log_name().c_str(),
                     static_cast<int>(c->channel()), static_cast<const void*>(c.get()), what,
                     static_cast<int>(session.channel));
    return 0;
}

int vq_talk_client_wrapper::update_session_info(const char* json)
{
    Json::Value v;
    if (!parse_session_text(json, v))
        return -3;
    if (client && stop_client("net_update_session_info") != 0)
        return -1;
    apply_session_keys(v, *this, true);
    session_id.clear();
    check_id.clear();
    return start_client(false, "start_reset");
}

int vq_talk_client_wrapper::send(const void* data, std::size_t length)
{
    // Nothing to send is refused here, before it could reach the device as an empty message.
    if (!client || !data || length == 0)
        return -1;
    // Refused until the device said how to seal it: never sent in the clear by mistake.
    if (!client->seal_known())
        return -1;
    const int rc = client->send_from_outside(data, length);
    if (rc == 0 || rc == -1)
        return rc;
    return -2;
}

} // namespace vq

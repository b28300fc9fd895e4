// The internal stream interface: two-way talk handles over the talk client.
#include "VQNetStream.h"
#include "vq_entries/vq_net_start.h"

#include <new>

#include "vq_common/vq_net_log.h"
#include "vq_stream/session_text.h"
#include "vq_stream/talk_client.h"

namespace {

vq::vq_talk_client_wrapper* talk(vq_net_stream_handle handle)
{
    return static_cast<vq::vq_talk_client_wrapper*>(static_cast<vq::base_client_wrapper*>(handle));
}

// Fills a new wrapper and starts its client; 0 means started. The session text is parsed before
// the wrapper is changed.
int start_talk(vq::vq_talk_client_wrapper* w, const vq_net_stream_param* param, bool to_device)
{
    if (!w || !param || !param->data_callback)
        return VQ_NET_STREAM_FAILED;
    Json::Value v;
    if (!vq::parse_session_text(param->json, v))
        return VQ_NET_STREAM_BAD_TEXT;
    // The last argument is false for a talk to the device and true for a talk to a channel, the
    // value that the live preview uses as well.
    vq::apply_session_keys(v, *w, !to_device);
    // Talk handles have no resume, so the ids are dropped on every start, after apply_session_keys
    // has run.
    w->session_id.clear();
    w->check_id.clear();
    w->resume = vq::resume_state();
    w->status_callback = param->status_callback;
    w->data_callback = param->data_callback;
    w->user_data = param->user;
    const Json::Value& half = v["half duplex"];
    // Only a JSON true selects half duplex. A missing key, the number 1 or the text "true" fails
    // isBool and gives false.
    w->half_duplex = half.isBool() && half.asBool();
    return w->start_client(vq::auto_connect_of(v), "start_outside");
}

vq_net_stream_handle new_talk(const vq_net_stream_param* param, bool to_device)
{
    auto* w = new (std::nothrow) vq::vq_talk_client_wrapper();
    if (!w)
        return nullptr;
    // Preset to failure, so an exception and a refused start share the delete below, and none
    // crosses the C interface.
    int rc = -1;
    try {
        rc = start_talk(w, param, to_device);
    } catch (...) {
        rc = -1;
    }
    if (rc != 0) {
        delete w;
        return nullptr;
    }
    // Handed out as the base pointer because talk() casts back through that base.
    return static_cast<vq::base_client_wrapper*>(w);
}

} // namespace

extern "C" {

VQNET_API vq_net_stream_handle vq_net_start_talk_to_device(const vq_net_stream_param* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    return new_talk(param, true);
}

VQNET_API vq_net_stream_handle vq_net_start_talk_to_channel(const vq_net_stream_param* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    return new_talk(param, false);
}

VQNET_API int vq_net_send_talk_data(vq_net_stream_handle handle, const char* data, int length)
{
    if (!handle)
        return VQ_NET_STREAM_NULL_HANDLE;
    // Tested before the cast: a negative length would turn into a huge size_t.
    if (length <= 0)
        return VQ_NET_STREAM_FAILED;
    try {
        // The result of send goes to the caller unchanged; an exception becomes
        // VQ_NET_STREAM_SEND_FAILED, which sets it apart from a bad length.
        return talk(handle)->send(data, static_cast<std::size_t>(length));
    } catch (...) {
        return VQ_NET_STREAM_SEND_FAILED;
    }
}

VQNET_API int vq_net_stop_talk(vq_net_stream_handle handle)
{
    if (!handle)
        return VQ_NET_STREAM_NULL_HANDLE;
    vq::vq_talk_client_wrapper* w = talk(handle);
    // Refused before anything is stopped, so the handle stays usable and the stop has to come from
    // another thread.
    if (w->client && w->client->on_io_thread()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_TALK, "vq_net_stop_talk refused on the io thread\n");
        return VQ_NET_STREAM_FAILED;
    }
    const int rc = w->stop_client("vq_net_stop_talk");
    // The handle ends here even if stop_client failed; the caller must not use it again, whatever
    // rc says.
    delete w;
    return rc;
}

} // extern "C"

// The internal stream interface: live view handles over the stream clients.
#include "VQNetStream.h"
#include "vq_entries/vq_net_start.h"

#include <new>

#include "vq_common/vq_net_log.h"
#include "vq_stream/live_client.h"
#include "vq_stream/session_text.h"

namespace {

vq::vq_live_client_wrapper* live(vq_net_stream_handle handle)
{
    return static_cast<vq::vq_live_client_wrapper*>(static_cast<vq::base_client_wrapper*>(handle));
}

// Starts (or, resuming, restarts with the kept session_id) the live client of a handle.
int start_live(vq::vq_live_client_wrapper* w, const vq_net_stream_param* param, bool resume)
{
    // Checked here for both start and resume, so the entries need not test `param` themselves.
    if (!w || !param || !param->data_callback)
        return VQ_NET_STREAM_FAILED;
    Json::Value v;
    // Parsed before the old client is stopped: a resume with bad text returns without disturbing a
    // preview that still runs.
    if (!vq::parse_session_text(param->json, v))
        return VQ_NET_STREAM_BAD_TEXT;
    // A resume without a pause before it still has a client, which must be stopped before a new
    // one starts; a newly made wrapper skips this.
    if (w->client && w->stop_client("resume_preview") != 0)
        return VQ_NET_STREAM_FAILED;
    vq::apply_session_keys(v, *w, true);
    // Comes after apply_session_keys, so that a fresh start drops whatever these two hold by then.
    // A resume keeps them to continue the earlier session.
    if (!resume) {
        w->session_id.clear();
        w->check_id.clear();
    }
    w->stream_mode = vq::stream_mode_of(v);
    // Reset on a resume too; only the ids above are carried over.
    w->resume = vq::resume_state();
    w->status_callback = param->status_callback;
    w->data_callback = param->data_callback;
    w->user_data = param->user;
    return w->start_client(vq::auto_connect_of(v), "start_outside");
}

} // namespace

extern "C" {

// Does no search and gives the failure value on every call.
VQNET_API int vq_net_search_device(void)
{
    return VQ_NET_STREAM_FAILED;
}

VQNET_API vq_net_stream_handle vq_net_start_preview(const vq_net_stream_param* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    auto* w = new (std::nothrow) vq::vq_live_client_wrapper();
    if (!w)
        return nullptr;
    // Any non-zero result, whether for bad arguments, bad text or a failed client, is reduced to a
    // null handle; the caller does not learn which it was.
    if (start_live(w, param, false) != 0) {
        delete w;
        return nullptr;
    }
    return static_cast<vq::base_client_wrapper*>(w);
}

VQNET_API int vq_net_update_session_info(vq_net_stream_handle handle, const char* json)
{
    if (!handle)
        return VQ_NET_STREAM_NULL_HANDLE;
    try {
        // Needs nothing of the live client, so the handle is used through its base class only.
        return static_cast<vq::base_client_wrapper*>(handle)->update_session_info(json);
    } catch (...) {
        return VQ_NET_STREAM_FAILED;
    }
}

VQNET_API int vq_net_pause_preview(vq_net_stream_handle handle)
{
    if (!handle)
        return VQ_NET_STREAM_NULL_HANDLE;
    // Stops the client and keeps the wrapper with its session_id, which vq_net_resume_preview then
    // uses.
    return live(handle)->stop_client("pause_preview");
}

VQNET_API int vq_net_resume_preview(vq_net_stream_handle handle, const vq_net_stream_param* param)
{
    if (!handle)
        return VQ_NET_STREAM_NULL_HANDLE;
    try {
        // A failed resume leaves the wrapper alive: the handle can be resumed again and still has
        // to be stopped.
        return start_live(live(handle), param, true);
    } catch (...) {
        return VQ_NET_STREAM_FAILED;
    }
}

VQNET_API int vq_net_stop_preview(vq_net_stream_handle handle)
{
    if (!handle)
        return VQ_NET_STREAM_NULL_HANDLE;
    vq::vq_live_client_wrapper* w = live(handle);
    // Nothing has been touched yet when this refuses, so the caller keeps a valid handle and can
    // stop it from another thread.
    if (w->client && w->client->on_io_thread()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_LIVE, "vq_net_stop_preview refused on the io thread\n");
        return VQ_NET_STREAM_FAILED;
    }
    const int rc = w->stop_client("vq_net_stop_preview");
    // Runs even when stop_client reports an error; the handle is gone after this.
    delete w;
    return rc;
}

} // extern "C"

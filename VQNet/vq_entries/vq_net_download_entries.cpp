// The internal stream interface: download handles over the download client.
#include "VQNetStream.h"
#include "vq_entries/vq_net_start.h"

#include <new>

#include <json/value.h>

#include "vq_common/vq_net_log.h"
#include "vq_stream/download_client.h"
#include "vq_stream/session_text.h"

// Download handles wrap a vq_download_client_wrapper: a start fills it with the caller's
// callbacks, options and any resume state, then starts it by file or by time. Both stops halt the
// client, finish the wrapper and delete it; the pausing one also writes out a state for a later
// start. That state is a plain block of bytes in the caller's memory, so the public size and the
// client's must agree.
static_assert(VQ_NET_DOWNLOAD_STATE_SIZE == vq::kDownloadStateSize, "one resume state size");

namespace {

vq::vq_download_client_wrapper* download(vq_net_stream_handle handle)
{
    // start_download gives the handle out as a base_client_wrapper pointer. A void* must go back
    // to that same type before the step down to the derived one, or the address could be wrong.
    return static_cast<vq::vq_download_client_wrapper*>(static_cast<vq::base_client_wrapper*>(handle));
}

vq_net_stream_handle start_download(const vq_net_download_param* param, bool by_file)
{
    if (!param)
        return nullptr;
    auto* w = new (std::nothrow) vq::vq_download_client_wrapper();
    if (!w)
        return nullptr;
    int rc = -1;
    try {
        Json::Value options;
        if (param->options && vq::parse_session_text(param->options, options) &&
            options["pos_search_detail"].isString())
            w->pos_search_detail = options["pos_search_detail"].asString();
        // Callbacks and resume state are set before start_outside, because the client may call
        // back as soon as it runs.
        w->caller_status = param->status_callback;
        w->caller_data = param->data_callback;
        w->caller_user = param->user;
        if (param->resume_state)
            w->take_state(static_cast<const std::uint8_t*>(param->resume_state));
        rc = w->start_outside(param->json, by_file);
    } catch (...) {
        // An exception takes the same road as a refused start, so one cleanup serves both.
        rc = -1;
    }
    if (rc != 0) {
        // The record file of the caller's state stays the state's.
        w->give_back_state_file();
        delete w;
        return nullptr;
    }
    return static_cast<vq::base_client_wrapper*>(w);
}

bool refused_on_io_thread(vq::vq_download_client_wrapper* w, const char* entry)
{
    // A wrapper without a client has no io thread to be on and is not refused.
    if (w->client && w->client->on_io_thread()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_DOWNLOAD, "%s refused on the io thread\n", entry);
        return true;
    }
    return false;
}

} // namespace

extern "C" {

VQNET_API vq_net_stream_handle vq_net_start_download_by_file(const vq_net_download_param* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    return start_download(param, true);
}

VQNET_API vq_net_stream_handle vq_net_start_download_by_time(const vq_net_download_param* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    return start_download(param, false);
}

VQNET_API int vq_net_stop_download(vq_net_stream_handle handle)
{
    if (!handle)
        return VQ_NET_STREAM_NULL_HANDLE;
    vq::vq_download_client_wrapper* w = download(handle);
    // A refusal comes before anything is stopped, so the handle stays valid and must still be
    // stopped from another thread.
    if (refused_on_io_thread(w, "vq_net_stop_download"))
        return VQ_NET_STREAM_FAILED;
    // The result is only passed on: whatever it is, the wrapper is deleted. The handle came by
    // value, so the caller must drop its own copy.
    const int rc = w->stop_client("vq_net_stop_download");
    w->finish();
    delete w;
    return rc;
}

// A non-null state_out must have room for VQ_NET_DOWNLOAD_STATE_SIZE bytes.
VQNET_API int vq_net_stop_download_by_pause(vq_net_stream_handle handle, void* state_out)
{
    if (!handle)
        return VQ_NET_STREAM_NULL_HANDLE;
    vq::vq_download_client_wrapper* w = download(handle);
    if (refused_on_io_thread(w, "vq_net_stop_download_by_pause"))
        return VQ_NET_STREAM_FAILED;
    // The client is stopped before the state is taken, so that the position no longer moves, and
    // finish waits until the open file has been handed out.
    const int rc = w->stop_client("vq_net_stop_download");
    // Without a place for the state the file is closed, never left without an owner.
    if (state_out)
        w->hand_out_state(static_cast<std::uint8_t*>(state_out));
    w->finish();
    delete w;
    return rc;
}

} // extern "C"

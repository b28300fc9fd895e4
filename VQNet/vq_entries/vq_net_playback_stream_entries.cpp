// The internal stream interface: remote playback handles over the stream clients.
#include <cstdint>
#include "vq_entries/vq_net_start.h"
#include <new>

#include <json/reader.h>

#include "VQNetStream.h"
#include "vq_common/vq_net_log.h"
#include "vq_stream/remote_playback_client.h"

namespace {

// The start entry hands out the base_client_wrapper pointer, so the way back goes through that
// same base first. Casting the handle directly to the derived type would give a wrong address if
// the base did not lie at its start.
vq::vq_remote_playback_client_wrapper* playback(vq_net_stream_handle handle)
{
    return static_cast<vq::vq_remote_playback_client_wrapper*>(static_cast<vq::base_client_wrapper*>(handle));
}

// The first two bytes of the kind-specific field are the first-frame markers A and B.
void markers_of(const vq_net_stream_param* param, std::uint8_t& a, std::uint8_t& b)
{
    // The pointer value itself carries the markers and is never dereferenced: a field holding
    // 0x0201 gives a = 1 and b = 2.
    const auto bits = reinterpret_cast<std::uintptr_t>(param->kind_specific);
    a = static_cast<std::uint8_t>(bits & 0xFF);
    b = static_cast<std::uint8_t>((bits >> 8) & 0xFF);
}

// Shared by start and resume, which differ only in `resuming`. A null param is caught here, so the
// entries may pass theirs on unchecked; 0 means started.
int start_playback_stream(vq::vq_remote_playback_client_wrapper* w, const vq_net_stream_param* param, bool resuming)
{
    if (!w || !param || !param->data_callback)
        return VQ_NET_STREAM_FAILED;
    std::uint8_t a = 0, b = 0;
    markers_of(param, a, b);
    return w->start_outside(param->json, param->status_callback, param->data_callback, param->user, a, b, resuming);
}

} // namespace

extern "C" {

VQNET_API vq_net_stream_handle vq_net_start_remote_playback(const vq_net_stream_param* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    auto* w = new (std::nothrow) vq::vq_remote_playback_client_wrapper();
    if (!w)
        return nullptr;
    // No exception may cross the C interface; one thrown while parsing or starting ends in the
    // same delete as a failed start.
    try {
        if (param && param->options) {
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            Json::Value extra;
            std::string errors;
            const std::string text = param->options;
            // The options are a help, not a condition: text that does not parse, is no object or
            // lacks pos_search_detail leaves the member as constructed, and the start goes on.
            // isObject comes first because a lookup by key is only valid on an object or null
            // value.
            if (reader->parse(text.data(), text.data() + text.size(), &extra, &errors) && extra.isObject() &&
                !extra["pos_search_detail"].isNull())
                w->pos_search_detail = extra["pos_search_detail"];
        }
        if (start_playback_stream(w, param, false) == 0)
            return static_cast<vq::base_client_wrapper*>(w);
    } catch (...) {
    }
    delete w;
    return nullptr;
}

VQNET_API int vq_net_remote_playback_request_more(vq_net_stream_handle handle)
{
    if (!handle)
        return VQ_NET_STREAM_NULL_HANDLE;
    vq::vq_remote_playback_client_wrapper* w = playback(handle);
    if (!w->client)
        return VQ_NET_STREAM_FAILED;
    // A caller already on the io thread, such as a callback run there, has its request handled in
    // place; other threads go through request_more_from_outside and learn whether that succeeded.
    if (w->client->on_io_thread()) {
        w->client->handle_request_more(true);
        return VQ_NET_STREAM_OK;
    }
    return w->client->request_more_from_outside() ? VQ_NET_STREAM_OK : VQ_NET_STREAM_FAILED;
}

VQNET_API int vq_net_pause_remote_playback(vq_net_stream_handle handle)
{
    if (!handle)
        return VQ_NET_STREAM_NULL_HANDLE;
    // Only the client is stopped. The wrapper stays, so the handle remains valid for a resume and
    // still needs vq_net_stop_playback in the end.
    return playback(handle)->stop_client("pause_remote_playback");
}

VQNET_API int vq_net_resume_remote_playback(vq_net_stream_handle handle, const vq_net_stream_param* param)
{
    if (!handle)
        return VQ_NET_STREAM_NULL_HANDLE;
    try {
        // The options of `param` are not read on a resume; only a start takes pos_search_detail
        // from them. A failure here does not delete the wrapper.
        return start_playback_stream(playback(handle), param, true);
    } catch (...) {
        return VQ_NET_STREAM_FAILED;
    }
}

VQNET_API int vq_net_stop_playback(vq_net_stream_handle handle)
{
    if (!handle)
        return VQ_NET_STREAM_NULL_HANDLE;
    vq::vq_remote_playback_client_wrapper* w = playback(handle);
    // The refusal comes before anything is stopped or deleted, so the handle stays valid and must
    // be stopped again from another thread.
    if (w->client && w->client->on_io_thread()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_REMOTE, "vq_net_stop_playback refused on the io thread\n");
        return VQ_NET_STREAM_FAILED;
    }
    const int rc = w->stop_client("vq_net_stop_playback");
    // Deleted whatever stop_client returned: past the refusal above, a non-zero result does not
    // mean that the handle can still be used.
    delete w;
    return rc;
}

} // extern "C"

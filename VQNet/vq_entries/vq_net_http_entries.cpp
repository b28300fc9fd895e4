// The C entries of the HTTP request handle.
#include <new>
#include "vq_entries/vq_net_start.h"

#include "VQNet.h"
#include "vq_http/CHttpClient.h"

extern "C" {

// Wraps one HTTP client as an opaque handle: a successful start passes ownership to the caller,
// and the stop entry takes it back, deletes the client and clears the caller's pointer, so
// repeating the stop does nothing.
VQNET_API void* VQNetStartHttpClient(const _VQNetHttpClientInfo_* info)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (info == nullptr || info->url == nullptr || info->callback == nullptr)
        return nullptr;
    auto* handle = new (std::nothrow) vqnet::CHttpClient();
    if (handle == nullptr)
        return nullptr;
    bool started = false;
    try {
        started = handle->Start(*info);
    } catch (...) {
        started = false; // nothing escapes the C boundary
    }
    // A false result and an exception end alike: the client is deleted and the caller gets null.
    if (!started) {
        delete handle;
        return nullptr;
    }
    return handle;
}

VQNET_API void VQNetStopHttpClient(void** handle)
{
    if (handle == nullptr || *handle == nullptr)
        return;
    auto* client = static_cast<vqnet::CHttpClient*>(*handle);
    client->Stop();
    delete client;
    *handle = nullptr;
}

} // extern "C"

// The C entries of the live preview: argument checks and the hand-over to the connection.
#include <cstring>
#include "vq_entries/vq_net_start.h"
#include <cerrno>

#include "VQNet.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/DevConnection.h"
#include "vq_job/job_thread.h"

namespace {

constexpr std::uint32_t kProtocolUdp = 1;

void* start_preview(void* connection, const VQNetPreviewParamV1& request)
{
    if (!connection)
        return nullptr;
    auto* conn = static_cast<vqnet::DevConnection*>(connection);
    // A preview over UDP has no receive path: a stream that could never open is not started.
    if (request.protocol == kProtocolUdp) {
        vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_LIVE, "[%s ch:%d this:%p] preview over udp refused\n",
                         conn->log_tag.c_str(), static_cast<int>(request.channel), connection);
        return nullptr;
    }
    return conn->StartPreview(request);
}

} // namespace

void* VQNetStartPreview(void* connection, const VQNetPreviewParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!param)
        return nullptr;
    VQNetPreviewParamV1 request{};
    std::memcpy(&request, param, sizeof *param);
    request.status_callback = nullptr;
    return start_preview(connection, request);
}

void* VQNetStartPreviewV1(void* connection, const VQNetPreviewParamV1* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!param)
        return nullptr;
    return start_preview(connection, *param);
}

void VQNetStopPreview(void* connection, void** preview)
{
    if (!connection || !preview || !*preview)
        return;
    auto* conn = static_cast<vqnet::DevConnection*>(connection);
    // The stop waits for the preview thread, which may wait for the io thread.
    if (const char* thread = vqnet::waited_library_thread(nullptr)) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] preview stop refused on %s\n",
                         conn->log_tag.c_str(), 0, connection, thread);
        errno = static_cast<int>(VQNET_E_STOP_REFUSED);
        return;
    }
    conn->StopPreview(*preview);
    *preview = nullptr;
}

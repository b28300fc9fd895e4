// The C entries of library settings and device connections: argument checks, handle
// life, and the hand-over to the device connection.
#include <cerrno>
#include "vq_entries/vq_net_start.h"
#include <cstring>
#include <new>
#include <string>

#include "VQNet.h"
#include "vq_conn/DevConnection.h"
#include "vq_common/cert_pins.h"
#include "vq_common/global_config.h"
#include "vq_common/vq_net_log.h"
#include "vq_job/job_thread.h"

namespace {

// Connection handles are DevConnection objects: the start entries bring their records into one
// full request, which start_connection checks and starts, and the stop entries all end in
// stop_connection. Between the two, the other connection entries test their arguments and pass the
// call on to the object behind the handle. Library settings go into the one global_config instance
// instead. The remaining entries give fixed answers and touch nothing.
constexpr unsigned kOwnErrorBits = 0xE1010000u;

vqnet::DevConnection* conn_of(void* handle)
{
    return static_cast<vqnet::DevConnection*>(handle);
}

// Allocates, starts, and destroys again when the start fails.
void* start_connection(const VQNetConnectionParamV1& request)
{
    // The address, user name and password are used as texts: a request without them is
    // refused rather than read through a null pointer.
    if (!request.address || !request.user || !request.password)
        return nullptr;
    auto* conn = new (std::nothrow) vqnet::DevConnection();
    if (!conn)
        return nullptr;
    // The pin files as they are now, read on the caller's thread: the network thread reads
    // none, and a pin or record made a moment ago (a hand edit, another process) holds for
    // this login.
    vqnet::cert_pins::instance().refresh();
    if (!conn->StartEx(&request, false)) {
        delete conn;
        return nullptr;
    }
    return conn;
}

void stop_connection(void** handle)
{
    // Covers a missing variable as well as one already cleared by an earlier stop.
    if (!handle || !*handle)
        return;
    vqnet::DevConnection* conn = conn_of(*handle);
    // The stop joins job threads and waits for the io thread: never from a callback there.
    if (const char* thread = vqnet::waited_library_thread(nullptr)) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] connection stop refused on %s\n",
                         conn->log_tag.c_str(), 0, static_cast<void*>(conn), thread);
        // Set after the log call, whose own library calls could overwrite errno. The handle is not
        // cleared, so the connection lives on and can be stopped later from a permitted thread.
        errno = static_cast<int>(VQNET_E_STOP_REFUSED);
        return;
    }
    // Jobs hold a pointer to this connection, so they are stopped first, then the connection
    // itself, and only then is the memory freed.
    conn->StopJobs();
    conn->Stop(false);
    delete conn;
    *handle = nullptr;
}

// Null keeps the setting as it was, while an empty text clears it.
void store_text(std::string& setting, const char* text)
{
    if (text)
        setting = text;
}

} // namespace

// ---- library settings ----

unsigned VQNetGetLastError(void)
{
    // errno belongs to the calling thread, so the value must be fetched on the thread whose call
    // failed. It is read without being reset, and a second call gives the same answer until
    // something else sets errno.
    const unsigned value = static_cast<unsigned>(errno);
    // One bit of the mask is enough: 0x00010007 is returned whole, while an ordinary errno such as
    // 2 has none of them and gives 0.
    return (value & kOwnErrorBits) != 0 ? value : 0;
}

void* VQNetInitP2PServerInfo(const VQNetP2PServerInfo* info)
{
    if (!info)
        return nullptr;
    vqnet::global_config& config = vqnet::global_config::instance();
    // The whole record is copied, so the buffer in the settings must never be smaller than the
    // record.
    std::memcpy(config.p2p_server_info, info, sizeof *info);
    store_text(config.iot_router, info->iot_router);
    store_text(config.iot_router_v1, info->iot_router_v1);
    store_text(config.cache_directory, info->cache_directory);
    // Port 0 means not given and leaves the configured agent port in place.
    if (info->agent_port != 0)
        config.p2p_agent_port = info->agent_port;
    // This is the library's own storage, not the caller's record, and the caller must not free it.
    return config.p2p_server_info;
}

int VQNetEnableFalqManyConnection(int on)
{
    // Only the low byte is stored: 256 becomes 0 and -1 becomes 255.
    vqnet::global_config::instance().many_connection = static_cast<std::uint8_t>(on & 0xFF);
    return 0;
}

// From here to the connection section the entries ignore their arguments and keep no state.
// Callers get 0, -1 or null, according to the entry.
void VQNetSetEncription(int) {}
void VQNetInitKV2PPath(const char*) {}
void VQNetP2PEnterBackgroundDestroy(void) {}
int VQNetNetworkStatusChanged(int)
{
    return 0;
}
int VQNetSetOperatorPlmn(const char*)
{
    return 0;
}
int VQNetInitP2P(const void*)
{
    return -1;
}
int VQNetRegisterP2PProcessCallback(void*, void*)
{
    return -1;
}
int VQNetCheckP2POnlineStatus(const char*)
{
    return -1;
}
void* VQNetStartP2PTunnel(const void*)
{
    return nullptr;
}
void VQNetStopP2PTunnel(void**) {}

// ---- connection ----

namespace {

// The members the plain and the extended start records share with the full one.
template <class Param>
VQNetConnectionParamV1 common_request(const Param& param)
{
    VQNetConnectionParamV1 request;
    // The shorter records lack login_type, id_server_address, login_option and oem_type. Zeroing
    // first gives these a defined value; the extended start then fills them in, and the plain one
    // leaves them zero.
    std::memset(&request, 0, sizeof request);
    request.address = param.address;
    request.port = param.port;
    request.user = param.user;
    request.password = param.password;
    request.session_value = param.session_value;
    request.session_int = param.session_int;
    request.user_data = param.user_data;
    request.auto_reconnect = param.auto_reconnect;
    request.alarm_callback = param.alarm_callback;
    request.flag72 = param.flag72;
    request.message_callback = param.message_callback;
    return request;
}

} // namespace

void* VQNetConnectionStart(const VQNetConnectionParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!param)
        return nullptr;
    // The request is a temporary that ends with this call, so the connection must not keep the
    // address of the record itself.
    return start_connection(common_request(*param));
}

void* VQNetConnectionStartEx(const VQNetConnectionParamEx* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!param)
        return nullptr;
    VQNetConnectionParamV1 request = common_request(*param);
    request.login_type = param->login_type;
    request.id_server_address = param->id_server_address;
    request.login_option = param->login_option;
    request.oem_type = param->oem_type;
    return start_connection(request);
}

void* VQNetConnectionStartV1(const VQNetConnectionParamV1* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!param)
        return nullptr;
    return start_connection(*param);
}

void VQNetConnectionStop(void** connection)
{
    stop_connection(connection);
}

int VQNetResetConnection(void* connection)
{
    if (!connection)
        return 0;
    return conn_of(connection)->Reset() ? 1 : 0;
}

int VQNetSetAutoReconect(void* connection, int on)
{
    if (!connection)
        return 0;
    // Only the low byte counts as the switch: 1 and -1 turn it on, 256 turns it off.
    conn_of(connection)->set_auto_reconnect((on & 0xFF) != 0);
    return 1;
}

int VQNetGetDevInfo(void* connection, void* login_rsp, int length)
{
    if (!connection || !login_rsp || length <= 0)
        return 0;
    // The length was found positive above, so the cast to unsigned cannot turn a negative value
    // into a huge one.
    return conn_of(connection)->GetDevInfoEx(login_rsp, static_cast<unsigned>(length)) ? 1 : 0;
}

int VQNetGetDevInfoEx(void* connection, void* buffer, int length)
{
    return VQNetGetDevInfo(connection, buffer, length);
}

// The record size is cast to int to keep the comparison signed. Against a plain sizeof, a length
// of -1 would convert to a huge unsigned value and pass as large enough.
int VQNetGetHttpDevInfo(void* connection, VQNetHttpDevInfo* info, int length)
{
    // The record is written whole: a shorter buffer gets nothing.
    if (!connection || !info || length < static_cast<int>(sizeof(VQNetHttpDevInfo)))
        return 0;
    return conn_of(connection)->GetHttpDevInfo(info) ? 1 : 0;
}

int VQNetSetEvenCheck(void* connection, const char* json)
{
    if (!connection || !json)
        return -1;
    // Success is 0 and failure -1 here, unlike the neighbouring entries, which answer 1 and 0.
    return conn_of(connection)->SetEvenCheck(json) ? 0 : -1;
}

int VQNetSetIPAndPort(void** connection, const char* address, int)
{
    // Nothing is passed to the connection; 1 says only that the handle and the address are
    // present.
    return connection && *connection && address ? 1 : 0;
}

int VQNetSetDevInfo(void*, const void*)
{
    return 0;
}

void* VQNetStartSendPushParam(const void* param)
{
    if (!param)
        return nullptr;
    // The object is created but not started, and the parameter is only tested for null. Its stop
    // still runs the full stop_connection, so StopJobs and Stop must cope with a connection that
    // never went through StartEx.
    return new (std::nothrow) vqnet::DevConnection();
}

void VQNetStopSendPushParam(void** connection)
{
    stop_connection(connection);
}

void* VQNetStartSavePasword(const void* param)
{
    return VQNetStartSendPushParam(param);
}

void VQNetStopSavePasword(void** connection)
{
    stop_connection(connection);
}

// ---- entries without effect ----

int VQNetExportBackup(void*, const void*)
{
    return 0;
}
int VQNetRemoteParamImport(void*, const void*)
{
    return 0;
}
int VQNetForceIFrame(void*, int)
{
    return 0;
}
int VQNetGetPreviewBitRate(void*)
{
    return 0;
}
void VQNetAlarmSubscribe(void*, signed char) {}
int VQNetPausePreview(void*, void*)
{
    // Pause and resume answer -1, for preview here and for record play below, where the other int
    // entries of this section answer 0.
    return -1;
}
int VQNetResumePreview(void*, void*)
{
    return -1;
}
void VQNetReposRecordData(void*, const void*) {}
void VQNetReplayRecordData(void*) {}
void VQNetReqRecordPlayCtrol(void*, unsigned short) {}
void VQNetReverseRecordData(void*, int) {}
int VQNetPauseRecordPlay(void*)
{
    return -1;
}
int VQNetResumeRecordPlay(void*)
{
    return -1;
}
void* VQNetStartCaptureIFrame(void*, const void*)
{
    return nullptr;
}
void VQNetStopCaptureIFrame(void**) {}
void VQNetReposIFrameData(void*, const void*) {}
void VQNetReplayIFrameData(void*) {}
void* VQNetStartDownloadPictureEx(void*, const void*)
{
    // The start entries of this section give out no handle, so their stop counterparts have
    // nothing to release and can stay empty.
    return nullptr;
}
void VQNetStopDownloadPicture(void**) {}
void* VQNetStartDownloadRecord(void*, const void*)
{
    return nullptr;
}
void* VQNetStartDownloadRecordEx(void*, const void*)
{
    return nullptr;
}
void* VQNetStartNewDownloadRecordEx(void*, const void*)
{
    return nullptr;
}
void VQNetStopDownloadRecord(void*) {}
void VQNetHttpReqDev(const void*) {}
void* VQNetHttpReqDevStart(const void*)
{
    return nullptr;
}
void VQNetHttpReqDevStop(void**) {}

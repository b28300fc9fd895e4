// The device connection behind a handle of the network interface: the caller's login
// request and what it turns into (login JSON text, login record), the connection state
// machine it owns on the io thread, the mirror of the login for the device jobs (lock,
// login record with its protection mode, logged-in flag, login event, channel names), the
// jobs working for it, and the blocking calls of the parameter entries.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VQNetDevice.h"
#include "sync/CSysEvent.h"
#include "vq_common/dev_job_registry.h"
#include "vq_common/dev_login_info.h"
#include "vq_common/io_context.h"
#include "vq_conn/conn_media_owner.h"
#include "vq_conn/media_request.h"

namespace vqnet {

class session_conn;
class GetPrivateKey;
class DevPreview;
class VQRecordSearchV1Handle;

class DevConnection {
public:
    static constexpr std::size_t kChannelNames = 256;

    // The login-status update's kinds.
    enum login_status_kind { status_closed = 0, status_logged_in = 1, status_record_only = 2 };

    // On the network library's io context.
    DevConnection();
    ~DevConnection();
    DevConnection(const DevConnection&) = delete;
    DevConnection& operator=(const DevConnection&) = delete;

    std::mutex mutex;
    dev_login_info login_info;
    std::string user;
    std::string password;
    std::uint32_t crypto_mode = 0; // the protection the login negotiated ("media mode")

    std::atomic<bool> running{false};
    std::string log_tag; // "[address:port]", the address text of "[%s ch:%d this:%p]" lines
    std::atomic<bool> logged_in{false};
    CSysEvent login_event{1, 0}; // manual reset
    std::array<std::string, kChannelNames> channel_names;
    // The connection state machine, made, started, stopped and replaced on the io thread.
    std::shared_ptr<session_conn> session;

    // Applied to each new state machine before it starts, on the io thread (tests shorten
    // its time-outs here).
    std::function<void(session_conn&)> configure_session;

    // ---- start, stop, reset ----

    // Takes the request (a copy of it and of its texts unless restarting), builds the
    // login JSON text and record and posts the start of a new state machine. False when a
    // login type that needs an id-server address has none.
    bool StartEx(const VQNetConnectionParamV1* request, bool restart);
    // Logs out: the state machine is stopped and dropped on the io thread; with `reset`
    // message 4 goes to the caller's callback. No callback of the state machine follows.
    // False (nothing done) when called on the io thread.
    bool Stop(bool reset);
    // Stop(true) and a start from the stored request.
    bool Reset();
    // Stops every job still on the connection (each once).
    void StopJobs() { jobs.stop_all(); }

    // ---- what the entries ask ----

    // Copies at most `length` bytes of the stored login reply; false when not logged in.
    bool GetDevInfoEx(void* buffer, unsigned length);
    // Fills the record from the login record; false before the device's address and port
    // are known.
    bool GetHttpDevInfo(VQNetHttpDevInfo* info);
    // A request on the login connection: its result (0 when not logged in, on an HTTP-API
    // device, when the message cannot be sent, and when called on the io thread).
    unsigned _QuerySet(const void* record, unsigned code, timeout_task_type kind, unsigned extra,
                       reply_destination dest = reply_destination());
    // Ends the pending request `id` (with a stop record: also its stop message).
    void _RemoteTestStop(unsigned id, const VQNetRemoteTestParam* stop_record);
    // Hands an event-check text to the running state machine; false without one.
    bool SetEvenCheck(const std::string& text);
    void set_auto_reconnect(bool on) { auto_reconnect = on; }
    bool auto_reconnect_flag() const { return auto_reconnect; }

    // ---- accessors of the jobs (under the lock) ----
    bool is_media();
    std::string device_address();
    int device_port();
    std::uint32_t media_mode();
    std::uint32_t login_value();
    std::string protocol();
    int login_type() const { return m_loginType; }
    // Logged in by device id (not by address) without an id-server address.
    bool id_login_without_server() const { return m_loginType != 0 && m_idServer.empty(); }

    // Path-mode listeners of a job's stream (weak reference to its key fetcher), recorded
    // by the state machine on the io thread: at once when called there, else posted.
    void register_p2p_mode_listen(std::weak_ptr<GetPrivateKey> fetcher, void* job, std::uint16_t port,
                                  class_info kind);
    void unregister_p2p_mode_listen(void* job);

    // The protection mode recorded at the device's login, read under the lock.
    int recorded_crypto_mode()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return login_info.crypto_mode;
    }

    // What the state machine reports, under the lock: logged in (the record copied, its
    // protection mode taken, flag and event set), the record alone (copied, flag and event
    // cleared: a device that is not activated yet), or closed (flag and event cleared).
    void login_status_update(login_status_kind kind, const dev_login_info* record);

    // Replaces the channel names (at most 256; the rest become empty), under the lock.
    template <class It>
    void set_channel_names(It first, It last)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t i = 0;
        for (; first != last && i < kChannelNames; ++first, ++i)
            channel_names[i] = *first;
        for (; i < kChannelNames; ++i)
            channel_names[i].clear();
    }

    vq::io_context& io() { return m_io; }
    dev_job_registry jobs;

    // ---- record search (DevConnectionSearch.cpp) ----

    // A new search handle, or null when the search could not start.
    VQRecordSearchV1Handle* ASyncQueryRecordFileByMonthV1(const VQNetQueryRecordFileByMonthParam* request);
    VQRecordSearchV1Handle* ASyncQueryRecordFileByDayV1(const VQNetQueryRecordFileByDayParam* request);
    // Ends the search and frees it; null is ignored.
    void AsyncQueryRecordFileStopV1(VQRecordSearchV1Handle* search);

    // ---- live view (DevConnectionPreview.cpp) ----

    // Joins the preview of the same stream or starts a new one: the subscriber handle, or
    // null when a new preview's thread could not start.
    void* StartPreview(const VQNetPreviewParamV1& request);
    // Leaves the preview of `handle`; the last subscriber stops and frees it. False when no
    // preview of this connection holds the handle.
    bool StopPreview(void* handle);
    unsigned preview_subscriber_count();
    // A job's status code for a subscriber without a message callback of its own: to the
    // caller's callbacks of the connection (the extended form first), only while logged in.
    void message_to_caller(unsigned code, void* user);

private:
    struct start_token;
    void fill_login_record(const VQNetConnectionParamV1& r, const std::string& protocol, int port);
    void send_reset_message();

    vq::io_context& m_io;
    std::atomic<bool> auto_reconnect{true};
    // The request as last given, and its six texts kept (null kept as empty).
    VQNetConnectionParamV1 m_request{};
    std::string m_keptAddress, m_keptUser, m_keptPassword, m_keptServer, m_keptTerminal, m_keptUid;
    std::string m_address;   // under the lock: the device's address (login type 0) or "127.0.0.1"
    std::string m_deviceId;  // under the lock: the device id (other login types)
    std::string m_idServer;
    int m_loginType = 0;
    void* m_userData = nullptr;
    VQNetMessageCallback m_message = nullptr;
    VQNetMessageCallbackEx m_messageEx = nullptr;
    std::shared_ptr<start_token> m_token;

    std::mutex m_previewMutex;
    std::vector<std::shared_ptr<DevPreview>> m_previews;
    unsigned m_previewSubscribers = 0;
};

} // namespace vqnet

// The live view of one device stream on one device connection. Every caller whose request
// names the same stream (channel, stream type, content, time position, protocol,
// auto-reconnect) is one subscriber of the same preview: one device stream and one thread
// on the worker pool, whose frames and status codes fan out to all of them.
//
// On binary-protocol devices the thread opens a blocking message socket of its own and
// receives V1 frame messages (protection mode 4) or V0 packs that it joins itself; on
// HTTP-API devices it fetches the stream key and runs a live client of the stream
// interface. Both report the same numbered status codes.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "VQNetDevice.h"
#include "sync/CSysEvent.h"
#include "vq_conn/GetPrivateKey.h"
#include "vq_job/VQSyncSocketWrapper.h"

namespace vqnet {

class DevConnection;
class DevPreview;
class dev_job_entry;

// Status codes of the live view.
enum preview_status : unsigned {
    kPreviewWaitLogin = 200,
    kPreviewOpenStream = 201,
    kPreviewOpenSuccess = 202,
    kPreviewOpenFail = 203,
    kPreviewStreamClosed = 204,
    kPreviewMaxPreviews = 208,
    kPreviewFrameArrive = 209,
    kPreviewDevicePlayback = 306,
    kPreviewNoBandwidth = 308,
    kPreviewNoAuth = 309,
    kPreviewActivateFailed = 323,
    kPreviewLargePicture = 326,
};

// Time-outs and pauses of the live view (members that tests shorten).
struct preview_timing {
    unsigned send_seconds = 5;
    unsigned receive_seconds = 15;
    unsigned receive_seconds_long = 30; // when the peer-to-peer settings' byte 264 is 9
    unsigned connect_ms = 5000;
    unsigned retry_after_fail_ms = 1000;
    unsigned retry_after_refusal_ms = 2000;
    unsigned login_step_ms = 100;
    unsigned session_step_ms = 5000;
};
preview_timing& live_preview_timing();

struct PreviewSubscriber {
    VQNetPreviewParamV1 request{}; // its address is the caller's handle
    bool wait_for_key_frame = true;
    DevPreview* preview = nullptr;
    bool late_joiner = false;
};

class DevPreview : public p2p_mode_job {
public:
    DevPreview(DevConnection* connection, const std::string& name);
    ~DevPreview() override;
    DevPreview(const DevPreview&) = delete;
    DevPreview& operator=(const DevPreview&) = delete;

    // True when `request` names the stream this preview shows.
    bool same_stream(const VQNetPreviewParamV1& request) const;
    // Adds a subscriber; the first one starts the thread. Null when the thread could not
    // be started.
    void* Start(const VQNetPreviewParamV1& request);
    // Removes the subscriber `handle`; true when it was the last (the thread has ended).
    bool Stop(void* handle);
    // The connection's stop: ends the thread whatever subscribers remain (once).
    void halt();
    bool has_subscriber(void* handle);

    static intptr_t PreviewFun(void* preview);

    void notify_status(unsigned code, const char* log_name);
    void notify_status_text(const char* json) override;
    std::string connection_name() const override { return m_name; }
    unsigned job_channel() const override { return m_channel; }

    // The callbacks of the stream interface's live client (HTTP path).
    static void http_status_callback_fun(const char* json, void* preview);
    static bool http_data_callback_fun(const char* frame, unsigned length, void* preview);

private:
    void Preview();
    bool waitForStopEvent();
    bool stopping() { return m_stopEvent.WaitEvent(0) == 1; }

    // Binary path.
    bool OpenStream();
    void RecvStream();
    void RecvFramesV1(FrameBuf& buf);
    void RecvPacks(FrameBuf& buf);
    void CloseSocket();
    void report_refusal(unsigned result);
    // Examines and hands out one frame; `next_pack` is the pack that completed a pending
    // frame in pack mode (null for V1 frames).
    void deliver(std::uint8_t* frame, std::size_t length, class preview_frame_tracker& tracker, bool pack_mode,
                 const std::uint8_t* next_pack_payload, std::size_t next_pack_length);

    // HTTP path.
    void HttpPass();

    DevConnection* const m_conn;
    const std::string m_name;

    // The stream (from the first request).
    std::uint32_t m_protocol = 0;
    std::uint32_t m_channel = 0;
    std::uint8_t m_streamType = 0;
    std::uint8_t m_content = 0;
    std::uint8_t m_timePosition = 0;
    std::atomic<bool> m_autoReconnect{false};
    bool m_keyAutoReconnect = false; // as requested, the key of the sharing rule
    bool m_frameArrived = false;

    std::mutex m_subscriberMutex;
    std::list<PreviewSubscriber> m_subscribers;

    CSysEvent m_stopEvent{1, 0};
    CSysEvent m_endedEvent{1, 0};
    bool m_threadStarted = false;

    std::mutex m_socketMutex;
    VQSyncSocketWrapper m_socket;
    bool m_socketOpen = false;
    std::uint32_t m_lastKeySize = 0;

    std::shared_ptr<GetPrivateKey> m_keyFetcher;
    std::mutex m_sessionMutex;
    std::atomic<bool> m_sessionRunning{false};
    std::uint32_t m_sessionIndex = 0;
    void* m_liveHandle = nullptr;

    std::shared_ptr<dev_job_entry> m_job;
};

} // namespace vqnet

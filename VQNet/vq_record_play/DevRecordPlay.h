// The remote playback of one recording interval of one channel. On binary-protocol
// devices the job opens a blocking message socket of its own, sends the open message and
// receives V1 frame messages or V0 packs on its thread, while a second thread sends the
// flow-control and control messages of its queue; on HTTP-API devices it fetches the
// stream key and runs a remote-playback client of the stream interface. Either way it
// reconnects by itself after a lost link, from the last delivered key or video frame,
// until it is stopped or the device refuses the playback for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VQNetDevice.h"
#include "sync/CSysEvent.h"
#include "vq_common/CSysSemaphore.h"
#include "vq_conn/GetPrivateKey.h"
#include "vq_job/VQSyncSocketWrapper.h"

namespace vqnet {

class DevConnection;
class dev_job_entry;

// Status codes of the remote playback.
enum record_play_status : unsigned {
    kPlayClosed = 300,
    kPlayNoData = 301,
    kPlayWaitLogin = 302,
    kPlayOpenStream = 303,
    kPlayOpenSuccess = 304,
    kPlayOpenFail = 305,
    kPlayDevicePlayback = 306,
    kPlayDiskFormat = 307,
    kPlayNoBandwidth = 308,
    kPlayRecordEnd = 309,
    kPlayNoAuth = 310,
    kPlayDiskChanging = 311,
    kPlayActivateFailed = 323,
    kPlayFrameArrive = 324,
    kPlayOverMaxPlayback = 325,
};

// Time-outs and pauses of the remote playback (members that tests shorten).
struct record_play_timing {
    unsigned send_seconds = 5;
    unsigned receive_seconds = 15;
    unsigned connect_ms = 5000;
    unsigned retry_after_fail_ms = 1000;
    unsigned login_step_ms = 100;
    unsigned session_step_ms = 5000;
};
record_play_timing& remote_play_timing();

// The text of a playback control code ("normal", "I skip 3", ..., "err msg").
const char* get_playback_control_msg(unsigned code);
// The play speed of the stream protocol for a control code.
int playback_speed_of(unsigned code);

class DevRecordPlayWrapper : public p2p_mode_job {
public:
    explicit DevRecordPlayWrapper(DevConnection* connection);
    ~DevRecordPlayWrapper() override;
    DevRecordPlayWrapper(const DevRecordPlayWrapper&) = delete;
    DevRecordPlayWrapper& operator=(const DevRecordPlayWrapper&) = delete;

    // Starts the job's thread; false when the worker pool refused it.
    bool Start(const VQNetRecordPlayParamV2& request, bool request_mode);
    // Ends the job; afterwards no callback of the request is called again.
    void Stop();
    void RequestMoreData();

    static intptr_t RecordPlayFun(void* job);
    static intptr_t SendFun(void* job);

    void notify_status(unsigned code);
    void notify_status_text(const char* json) override;
    std::string connection_name() const override { return m_name; }
    unsigned job_channel() const override { return m_channel; }

    static void http_status_callback_fun(const char* json, void* job);
    static bool http_data_callback_fun(const char* data, unsigned length, void* job);

    // Tests: what the job holds of the request.
    const VQNetRecordPlayParamV2& request() const { return m_request; }

private:
    void halt();
    void RecordPlay();
    bool waitForLogin();
    bool stopping() { return m_stopEvent.WaitEvent(0) == 1; }

    // Binary path.
    bool OpenStream();
    void report_refusal(unsigned result);
    bool QueueControl();
    void RecvStream(bool control_sent);
    bool ReceiveReady();
    void RepositionReply(bool& control_sent);
    void DeliverFrame(const std::uint8_t* frame, std::size_t length);
    void EndOfData(bool pack_mode_end);
    void CloseSocket();
    void CloseSequence();
    void SendLoop();
    bool PushMsg(std::uint16_t main, std::uint16_t sub, const void* body, std::uint32_t size);
    void FreeQueue();

    // HTTP-API path.
    void HttpPass();

    DevConnection* const m_conn;
    std::string m_name;

    VQNetRecordPlayParamV2 m_request{};
    std::string m_extraJson;
    std::string m_recordTypeArray;

    std::atomic<bool> m_reconnect{false};
    CSysEvent m_stopEvent{1, 0};
    bool m_sending = false; // under m_queueMutex
    std::uint64_t m_resumeTime = 0;
    std::uint8_t m_lastFrameHeader[40] = {};

    std::mutex m_callbackMutex;
    bool m_requestPending = false;
    bool m_endOfData = false;

    std::mutex m_socketMutex;
    VQSyncSocketWrapper m_socket;
    bool m_socketOpen = false;

    std::mutex m_queueMutex;
    std::list<std::vector<std::uint8_t>> m_queue;
    CSysSemaphore m_queueSemaphore;
    CSysEvent m_sendFinished{1, 0};
    CSysEvent m_playFinished{1, 0};

    bool m_requestMode = true;
    std::uint32_t m_channel = 0;
    bool m_firstFrame = false;
    bool m_printNextFrame = false;
    unsigned m_timeouts = 0;

    std::shared_ptr<GetPrivateKey> m_keyFetcher;
    std::mutex m_sessionMutex;
    std::atomic<bool> m_running{false};
    std::uint32_t m_sessionIndex = 0;
    std::atomic<bool> m_framesArriving{false};
    void* m_playHandle = nullptr;

    bool m_threadStarted = false;
    std::mutex m_haltMutex;
    bool m_halted = false;
    std::shared_ptr<dev_job_entry> m_job;
};

} // namespace vqnet

// Two-way talk with a recorder or one of its channels. On binary-protocol devices the job
// asks for talk on a message socket of its own, then a send worker sends the caller's
// frames (and, in half-duplex channel talk, heartbeats) while a receive worker hands the
// device's frames to the caller; on HTTP-API devices it fetches the stream key and runs a
// talk stream of the stream interface until that ends. A job runs one talk session; its
// end is message 350 followed by one (null, 0) data call.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VQNetTalk.h"
#include "sync/CSysEvent.h"
#include "vq_common/CSysSemaphore.h"
#include "vq_conn/GetPrivateKey.h"
#include "vq_job/VQSyncSocketWrapper.h"
#include "vq_job/binary_stream_steps.h"

namespace vqnet {

class DevConnection;
class dev_job_entry;

// Time-outs and pauses of the talk job (members that tests shorten).
struct dualtalk_timing {
    unsigned login_step_ms = 100;
    unsigned connect_ms = 5000;
    unsigned request_send_seconds = 3;
    unsigned request_receive_seconds = 5;
    unsigned send_seconds = 5;
    unsigned receive_seconds = 15;
    unsigned heartbeat_ms = 5000; // also the send worker's longest wait
    unsigned session_step_ms = 5000;
};
dualtalk_timing& talk_timing();

// The talk request of the binary protocol for a caller's record: main code and body.
struct talk_request {
    std::uint16_t main = 0;
    std::vector<std::uint8_t> body;
};
talk_request build_talk_request(const VQNetDualtalkParam& param, std::uint32_t login_id);

class DevDualtalkWrapper {
public:
    explicit DevDualtalkWrapper(DevConnection* connection);
    ~DevDualtalkWrapper();
    DevDualtalkWrapper(const DevDualtalkWrapper&) = delete;
    DevDualtalkWrapper& operator=(const DevDualtalkWrapper&) = delete;

    // Starts both workers; false when the pool refused one (nothing runs then).
    bool Start(const VQNetDualtalkParam* param);
    // One frame for the device; false when it was dropped.
    bool SendData(const void* frame, unsigned length);
    // Ends the job: returns after both workers ended; no callback follows.
    void Stop();

    static intptr_t SendFun(void* job);
    static intptr_t RecvFun(void* job);
    static void http_status_callback_fun(const char* text, void* job);
    static bool http_data_callback_fun(const char* data, unsigned length, void* job);

private:
    bool half_duplex() const { return m_param.channel_talk && !m_param.duplex; }
    bool stopping() { return m_stopEvent.WaitEvent(0) == 1; }
    void halt();
    void Recv();
    bool StartChecks();
    void BinaryTalk();
    void ReceiveLoop();
    void SendLoop();
    bool SendHeartbeat();
    void HttpTalk();
    void StopStream();
    void Message(unsigned code);
    void EndOfTalk();
    void KillSocket();
    void CloseSocket();
    void FreeQueue();

    DevConnection* const m_conn;
    std::string m_name;
    VQNetDualtalkParam m_param{};
    std::atomic<bool> m_stop{false};

    std::mutex m_socketMutex;
    VQSyncSocketWrapper m_socket;
    bool m_socketOpen = false;

    CSysEvent m_recvDone{1, 0};
    CSysEvent m_sendDone{1, 0};
    CSysEvent m_stopEvent{1, 0};

    // A caller's frame being handed in; halt() waits for it and refuses later ones.
    std::mutex m_sendMutex;
    bool m_halted = false; // under m_sendMutex

    std::mutex m_queueMutex;
    std::list<std::vector<std::uint8_t>> m_queue;
    bool m_established = false; // under m_queueMutex
    CSysSemaphore m_queueSemaphore;

    std::atomic<bool> m_encryptedFrames{false};
    std::atomic<bool> m_v1{false};

    std::shared_ptr<GetPrivateKey> m_keyFetcher;
    std::mutex m_sessionMutex;
    std::atomic<bool> m_sessionActive{false};
    std::uint32_t m_sessionIndex = 0;
    std::atomic<bool> m_framesArriving{false};
    void* m_playId = nullptr; // under m_sessionMutex

    bool m_sendStarted = false;
    bool m_recvStarted = false;
    std::shared_ptr<dev_job_entry> m_job;
};

} // namespace vqnet

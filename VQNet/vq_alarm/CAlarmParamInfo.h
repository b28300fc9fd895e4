// The alarm-parameter channel of a binary-protocol recorder: after an opening request the
// device's parameter messages (JSON texts) go to the caller and the caller's texts go to
// the device, with a heartbeat every 5 s. A channel that breaks, or stays silent through
// four heartbeats, is reopened at once; a refused opening is tried again after 10 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VQNetAlarm.h"
#include "sync/CSysEvent.h"
#include "vq_common/CSysSemaphore.h"
#include "vq_job/VQSyncSocketWrapper.h"

namespace vqnet {

class DevConnection;
class dev_job_entry;

// Time-outs and pauses of the alarm-parameter job (members that tests shorten).
struct alarm_param_timing {
    unsigned login_step_ms = 100;
    unsigned connect_ms = 5000;
    unsigned send_seconds = 3;
    unsigned receive_seconds = 5;
    unsigned reopen_wait_ms = 10000;
    unsigned heartbeat_ms = 5000;
};
alarm_param_timing& alarm_param_times();

// Texts above this size are refused by the send entry.
constexpr std::size_t kAlarmParamTextMax = 16u * 1024 * 1024;

class CAlarmParamInfo {
public:
    explicit CAlarmParamInfo(DevConnection* connection);
    ~CAlarmParamInfo();
    CAlarmParamInfo(const CAlarmParamInfo&) = delete;
    CAlarmParamInfo& operator=(const CAlarmParamInfo&) = delete;

    // False without a data callback or when a worker cannot start (nothing runs then).
    bool Start(const VQNetAlarmParamInfoParam& param);
    bool SendAlarmParamJson(const char* text, std::size_t length);
    void Stop();

    static intptr_t AlarmRequestInfoRecvFun(void* job);
    static intptr_t AlarmRequestInfoSendFun(void* job);

private:
    void halt();
    void RecvLoop();
    bool Open();
    void Receive();
    void SendLoop();
    void Message(unsigned code);
    void FreeQueue();
    void CloseSocket();
    std::vector<std::uint8_t> Build(std::uint16_t main, const void* body, std::size_t length);

    DevConnection* const m_conn;
    std::string m_name;
    std::mutex m_sendMutex; // a send in progress: the socket is not closed under it
    std::mutex m_socketMutex;
    VQSyncSocketWrapper m_socket;
    bool m_socketOpen = false;
    int m_missed = 0; // under m_queueMutex
    int m_reopenings = 2147483647;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_open{false};
    CSysEvent m_sendDone{1, 0};
    CSysEvent m_stopEvent{1, 0};
    CSysEvent m_recvDone{1, 0};
    CSysSemaphore m_queueSemaphore;
    std::mutex m_queueMutex;
    std::list<std::vector<std::uint8_t>> m_queue;
    VQNetAlarmParamInfoParam m_param{};
    bool m_sendStarted = false;
    bool m_recvStarted = false;
    std::shared_ptr<dev_job_entry> m_job;
};

} // namespace vqnet

// The tunnel adapter over the peer-to-peer agent. Each start runs its blocking agent calls
// (session, connect, port mapping, status) on a pool worker and reports the local port
// through the caller's result callback; the agent's later path events reach the caller's
// event callback. Callbacks run without the adapter's lock, so they may stop their own
// connection; a stop returns only after callbacks of that connection on other threads have
// returned. Whoever removes a connection's entry owns its session and port.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vq_tunnel/P2PTunnel.h"
#include "vq_tunnel/tunnel_agent.h"

namespace vqnet {

class CVQP2PTunnel;

// The worker's copy of a request.
struct START_THREAD_INFO {
    std::string id;
    std::uint16_t device_port = 0;
    bool alone_p2p = false;
    std::uint64_t user_data = 0;
    VQP2PTunnelCallback result_callback = nullptr;
    std::uint32_t protocols = 0;
    CVQP2PTunnel* tunnel = nullptr;
    long conn_id = 0;
};

// What the adapter keeps of one started connection.
struct TunnelEntry {
    bool alone_p2p = false;
    std::string id;               // the first 32 characters of the request's id
    long conn_id = 0;
    VQP2PTunnelCallback result_callback = nullptr;
    VQP2PTunnelCallback event_callback = nullptr;
    std::uint64_t user_data = 0;
    std::weak_ptr<void> owner;
    vq_p2p_session_handle session = nullptr;
    std::uint16_t local_port = 0;
    std::uint64_t reserved = 0;
};

// A copy of a stopped connection's entry, for the session's destroy.
struct STOP_THREAD_INFO {
    TunnelEntry entry;
    CVQP2PTunnel* tunnel = nullptr;
    std::string text;
};

class CVQP2PTunnel : public CP2PTunnel {
public:
    // Starts the agent at once (the argument is not read).
    explicit CVQP2PTunnel(void* arg = nullptr);
    // The same over another agent.
    CVQP2PTunnel(void* arg, const TunnelAgentCalls& calls);
    // Destroys the sessions of the connections still held, then waits for the workers.
    ~CVQP2PTunnel() override;

    char InitP2PTunnel(void* arg) override;
    int UnInitP2PTunnel() override;
    long StartGetIPAndPort(void* request) override;
    long StartGetIPAndPortV1(void* request) override;
    int StopGetIPAndPort(long conn_id) override;
    int BackgroundDestroy() override;
    void SetNetworkStatusChanged() override;
    void SetOperatorPlmn(const char* plmn) override;
    void EnableConsoleLog() override;
    int CheckP2POnline(const VQP2POnlineParam* param, VQP2POnlineInfo* info) override;

    // Workers that have started and whose mapping is not yet released.
    long connected_agent_count() const { return m_connectedAgents.load(); }
    // Connections that have an entry (started and not failed or stopped).
    std::size_t entry_count() const;

private:
    // A callback of a connection under way on a thread.
    struct RunningCallback {
        long conn_id;
        std::thread::id thread;
    };

    static intptr_t GetPortFromIDRS(void* arg);
    static intptr_t StopConnectAndMapRSTask(void* arg);
    static void SessionCallback(const p2p_session_callback* event);

    void RunWorker(const START_THREAD_INFO& info);
    void StopConnectAndMapRS(const STOP_THREAD_INFO& info);
    void ForwardEvent(const p2p_session_callback& event);
    void DestroySession(vq_p2p_session_handle session, const char* where, const std::string& id, long conn_id,
                        bool alone);
    // Marks a callback of `conn_id` under way on this thread; the lock is held.
    void EnterCallback(long conn_id);
    void LeaveCallback(long conn_id);
    // Waits, the lock held, until no callback of `conn_id` runs on another thread.
    void WaitCallbacks(std::unique_lock<std::mutex>& lock, long conn_id);
    void WorkerEnded();

    const TunnelAgentCalls m_calls;
    std::atomic<long> m_connectedAgents{0};
    mutable std::mutex m_tunnelMutex;
    std::condition_variable m_changed;
    std::map<long, TunnelEntry> m_entries;
    std::vector<RunningCallback> m_running;
    // Threads waiting inside a stop: their callbacks are not waited for, so two callbacks
    // that stop each other's connection never wait for each other.
    std::vector<std::thread::id> m_stopping;
    // Pool tasks queued or running that still use the adapter.
    int m_workers = 0;
};

} // namespace vqnet

/*
 * Turns start requests into peer-to-peer tunnels. A start stores an entry under a connection id
 * and posts a worker, which creates a session, connects, maps a local port, reads the status and
 * reports through the result callback. A stop or the destructor takes the entry out of m_entries,
 * and the worker learns of it by looking its id up after creating the session, after connecting
 * and before reporting. One mutex guards the entries, the running callbacks, the stopping threads
 * and the worker count, and m_changed wakes whoever waits on them. Agent calls and the caller's
 * callbacks run with that mutex released.
 */
#include "vq_tunnel/VQP2PTunnel.h"

#include <algorithm>
#include <cstring>

#include "vq_common/global_config.h"
#include "vq_common/vq_net_log.h"
#include "vq_tunnel/tunnel_texts.h"

// The adapter's lines go to the plain log writer while the peer-to-peer switch is on.
#define VQ_TUNNEL_LOG(...)                                                                                            \
    do {                                                                                                              \
        if (gEnableP2PStatus.load(std::memory_order_relaxed))                                                        \
            vqnet_log_printf(__VA_ARGS__);                                                                            \
    } while (0)

namespace vqnet {

namespace {

// Depth of event callbacks on this thread: an agent io thread, where the agent refuses the
// blocking calls a stop makes.
thread_local int t_tunnelEventDepth = 0;

// Fills the gap after "vq" in a log line: "vq%s::" becomes "vq alone_p2p::" or "vq ::".
const char* AloneTag(bool alone)
{
    return alone ? " alone_p2p" : " ";
}

// At most `size` bytes of a text that may fill its field without a NUL.
void CopyStatusText(char* to, std::size_t to_size, const char* from, std::size_t from_size)
{
    // No NUL is added, so the target must be zeroed beforehand, as RunWorker's result is. A text
    // shorter than the target then ends in a zero byte; one that fills it has no terminator.
    std::memcpy(to, from, std::min(to_size, strnlen(from, from_size)));
}

} // namespace

CVQP2PTunnel::CVQP2PTunnel(void* arg) : CVQP2PTunnel(arg, LibraryTunnelAgentCalls()) {}

CVQP2PTunnel::CVQP2PTunnel(void* arg, const TunnelAgentCalls& calls) : m_calls(calls)
{
    // A failed agent start is not reported from here. Starts are still accepted afterwards, but
    // their workers skip the agent calls and report port 0.
    InitP2PTunnel(arg);
}

CVQP2PTunnel::~CVQP2PTunnel()
{
    VQ_TUNNEL_LOG("vq: app call [~CVQP2PTunnel], connected agent count:%ld\n", m_connectedAgents.load());
    std::map<long, TunnelEntry> left;
    {
        std::unique_lock<std::mutex> lock(m_tunnelMutex);
        // With the map emptied first, a worker still busy with the agent finds no entry, releases
        // what only it holds and calls nobody back. Events that arrive from now on are dropped for
        // the same reason.
        left.swap(m_entries);
        const auto me = std::this_thread::get_id();
        m_changed.wait(lock, [&] {
            return std::none_of(m_running.begin(), m_running.end(),
                                [&](const RunningCallback& r) { return r.thread != me; });
        });
    }
    // No agent event may reach the adapter once it is freed: every session it still holds
    // ends here.
    for (auto& [conn_id, entry] : left) {
        ClearPortFromVec(entry.local_port);
        if (entry.session != nullptr)
            DestroySession(entry.session, "~CVQP2PTunnel", entry.id, conn_id, entry.alone_p2p);
        --m_connectedAgents;
    }
    // Queued and running tasks still use the members, so the object has to stay until the last one
    // has counted itself out.
    std::unique_lock<std::mutex> lock(m_tunnelMutex);
    m_changed.wait(lock, [this] { return m_workers == 0; });
}

char CVQP2PTunnel::InitP2PTunnel(void*)
{
    // A repeated call succeeds without touching the agent. After a failed start or UnInitP2PTunnel
    // the flag is clear, and the agent is started again.
    if (m_init.load())
        return 1;
    global_config& config = global_config::instance();
    const std::string text =
        TunnelAgentConfigText(config.log_dir(), config.iot_router, config.iot_router_v1, config.cache_directory);
    // param.json borrows the buffer of `text`, which therefore has to live across the call.
    p2p_agent_init_param param{};
    param.json = text.c_str();
    const int result = m_calls.init_v1(&param);
    VQ_TUNNEL_LOG("vq: call [vq_p2p_agent_init] result:%s\n", m_calls.error_code_message(result));
    m_init = result == 0;
    // The library's console copy follows the network library's own console switch.
    if (m_init.load())
        m_calls.enable_console_log(config.console_log.load());
    return m_init.load() ? 1 : 0;
}

int CVQP2PTunnel::UnInitP2PTunnel()
{
    // Only the flag changes: entries, sessions and mappings stay until they are stopped. Workers
    // that read the flag after this report port 0, and CheckP2POnline returns -1.
    m_init = false;
    VQ_TUNNEL_LOG("vq: app call [UnInitP2PTunnel], connected agent count:%ld\n", m_connectedAgents.load());
    return 1;
}

long CVQP2PTunnel::StartGetIPAndPort(void* request)
{
    if (request == nullptr)
        return 0;
    const auto* v0 = static_cast<const VQP2PTunnelParam*>(request);
    // The two layouts part after result_callback: protocols sits at offset 88 in v0 and at 96 in
    // V1, so the fields are copied one by one instead of casting the pointer. event_callback stays
    // null and owner empty, so a v0 connection gets no events.
    VQP2PTunnelParamV1 v1{};
    std::memcpy(v1.id, v0->id, sizeof(v1.id));
    v1.device_port = v0->device_port;
    v1.unused = v0->unused;
    v1.alone_p2p = v0->alone_p2p;
    v1.user_data = v0->user_data;
    v1.result_callback = v0->result_callback;
    v1.protocols = v0->protocols;
    return StartGetIPAndPortV1(&v1);
}

long CVQP2PTunnel::StartGetIPAndPortV1(void* request)
{
    if (request == nullptr)
        return 0;
    const auto* r = static_cast<const VQP2PTunnelParamV1*>(request);
    // strnlen gives 64 when the 64-byte field holds no NUL, so the longest accepted id has 63
    // characters.
    const std::size_t id_length = strnlen(r->id, sizeof(r->id));
    // An id must end within its field; an empty one names no device.
    if (id_length == 0 || id_length == sizeof(r->id)) {
        VQ_TUNNEL_LOG("vq%s:: app call [StartGetIPAndPort], refused: the device id is %s\n",
                      AloneTag(r->alone_p2p != 0), id_length == 0 ? "empty" : "not terminated");
        return 0;
    }
    auto info = std::make_unique<START_THREAD_INFO>();
    info->id.assign(r->id, id_length);
    info->device_port = r->device_port;
    info->alone_p2p = r->alone_p2p != 0;
    info->user_data = r->user_data;
    info->result_callback = r->result_callback;
    info->protocols = r->protocols;
    info->tunnel = this;
    info->conn_id = GenerateConnID();
    const long conn_id = info->conn_id;
    {
        // The entry and the worker count must be in place before the task is posted. The worker
        // may run at once, and it takes a missing entry for a stopped connection.
        std::lock_guard<std::mutex> lock(m_tunnelMutex);
        TunnelEntry& entry = m_entries[conn_id];
        entry.alone_p2p = info->alone_p2p;
        // The shortened id is used in log lines; the session is created with the full id from the
        // worker's record.
        entry.id = info->id.substr(0, 32);
        entry.conn_id = conn_id;
        entry.result_callback = r->result_callback;
        entry.event_callback = r->event_callback;
        entry.user_data = r->user_data;
        entry.owner = r->owner;
        ++m_workers;
    }
    // Once posted, the record is the worker's: what the log line needs is copied first.
    const bool alone = info->alone_p2p;
    const std::string id = info->id;
    if (m_calls.post(&CVQP2PTunnel::GetPortFromIDRS, info.get()) != 0) {
        // The id is never returned, so nobody could stop this entry: it goes again.
        std::lock_guard<std::mutex> lock(m_tunnelMutex);
        m_entries.erase(conn_id);
        --m_workers;
        m_changed.notify_all();
        VQ_TUNNEL_LOG("vq%s:: app call [StartGetIPAndPort], no worker, id:%s, conn:%ld\n", AloneTag(alone), id.c_str(),
                      conn_id);
        return 0;
    }
    info.release();
    VQ_TUNNEL_LOG("vq%s:: app call [StartGetIPAndPort], id:%s, conn:%ld\n", AloneTag(alone), id.c_str(), conn_id);
    // The result callback may already have run by now. Its record carries the same conn_id, so the
    // caller can match the two.
    return conn_id;
}

// The adapter pointer is taken out of the record first, because the record is freed before
// WorkerEnded. Nothing may touch the adapter after WorkerEnded, since the destructor may be
// waiting for exactly that.
intptr_t CVQP2PTunnel::GetPortFromIDRS(void* arg)
{
    std::unique_ptr<START_THREAD_INFO> info(static_cast<START_THREAD_INFO*>(arg));
    CVQP2PTunnel* self = info->tunnel;
    self->RunWorker(*info);
    info.reset();
    self->WorkerEnded();
    return 0;
}

void CVQP2PTunnel::WorkerEnded()
{
    // Notifying with the lock held protects the condition variable: a waiting destructor cannot
    // leave its wait, and so cannot free it, before this guard releases the mutex.
    std::lock_guard<std::mutex> lock(m_tunnelMutex);
    --m_workers;
    m_changed.notify_all();
}

// Port 0 stands for failure throughout: a step that fails gives its port back and sets it to 0,
// and the end of the method picks the outcome. Without an entry the caller hears nothing; with an
// entry and a port it gets the mapping; with an entry and no port it gets a callback with port 0,
// and the session is destroyed.
void CVQP2PTunnel::RunWorker(const START_THREAD_INFO& info)
{
    const char* tag = AloneTag(info.alone_p2p);
    const char* id = info.id.c_str();
    const long conn_id = info.conn_id;
    VQ_TUNNEL_LOG("vq%s:: start [GetPortFromIDRS] id:%s, init_success:%d, conn:%ld\n", tag, id, m_init.load() ? 1 : 0,
                  conn_id);
    VQP2PTunnelResult result{};
    result.user_data = info.user_data;
    result.conn_id = conn_id;
    // Balanced by one decrement from whoever removes the entry: a stop, the destructor or the
    // failure branch at the end.
    ++m_connectedAgents;

    vq_p2p_session_handle session = nullptr;
    bool entry_holds_session = false;
    std::uint16_t port = 0;
    const auto entry_alive = [&] {
        std::lock_guard<std::mutex> lock(m_tunnelMutex);
        return m_entries.count(conn_id) != 0;
    };

    if (m_init.load() && entry_alive()) {
        const std::string text = TunnelSessionText(info.id);
        p2p_session_param param{};
        param.json = text.c_str();
        // The agent hands both values back with its events: user_data leads SessionCallback to the
        // adapter, and conn_id leads ForwardEvent to the entry.
        param.conn_id = static_cast<std::uint64_t>(conn_id);
        param.callback = &CVQP2PTunnel::SessionCallback;
        param.user_data = this;
        session = m_calls.create_session_v1(&param);
        VQ_TUNNEL_LOG("vq%s:: call [vq_p2p_agent_create_session_v1] result:%p(0 means fail), id:%s, conn:%ld\n", tag,
                      session, id, conn_id);
        if (session != nullptr) {
            {
                // Lookup and store share one lock hold, so the session has a single owner. A stop
                // that comes later finds it in the entry and destroys it; if the stop came
                // earlier, it saw no session and the worker has to do so.
                std::lock_guard<std::mutex> lock(m_tunnelMutex);
                const auto it = m_entries.find(conn_id);
                if (it != m_entries.end()) {
                    it->second.session = session;
                    entry_holds_session = true;
                }
            }
            if (!entry_holds_session) {
                // Stopped while the session was being made: nobody else knows this session.
                DestroySession(session, "GetPortFromIDRS", info.id, conn_id, info.alone_p2p);
                // No count down here, because whoever removed the entry does that.
                return;
            }
            const int connected = m_calls.start_connect(session, text.c_str());
            VQ_TUNNEL_LOG("vq%s:: call [vq_p2p_agent_start_connect] result:%d(<0 means fail), id:%s, session:%p, "
                          "conn:%ld\n",
                          tag, connected, id, session, conn_id);
            // Stopped during the connect: the stop destroyed the session; nothing to map.
            if (connected == 0 && entry_alive())
                port = GetAvailablePort();
            // The port is still 0 after a failed connect, after a stop or when none was available,
            // and in each case the mapping is skipped.
            if (port != 0) {
                const char* protocol = TunnelMappingProtocol(info.protocols);
                const std::string mapping = TunnelMappingText(protocol, port, info.device_port);
                const int mapped = m_calls.start_port_mapping(session, mapping.c_str());
                VQ_TUNNEL_LOG("vq%s:: call [vq_p2p_agent_start_port_mapping] result:%s, session:%p, id:%s, device "
                              "port:%d, conn:%ld\n",
                              tag, m_calls.error_code_message(mapped), session, id, info.device_port, conn_id);
                if (mapped != 0) {
                    ClearPortFromVec(port);
                    port = 0;
                }
            }
            if (port != 0) {
                _VQ_P2P_STATUS_ status{};
                status.size = sizeof(status);
                const int got = m_calls.status(session, &status);
                if (got != 0) {
                    VQ_TUNNEL_LOG("vq%s: call [vq_p2p_agent_status] result:%s, id:%s, session:%p, conn:%ld\n", tag,
                                  m_calls.error_code_message(got), id, session, conn_id);
                    // Without a status the start counts as failed, although the mapping was
                    // accepted. The port goes back here and the failure branch destroys the
                    // session.
                    ClearPortFromVec(port);
                    port = 0;
                } else {
                    result.proxy = status.proxy;
                    result.support = status.support;
                    result.find = status.find;
                    result.app = status.app;
                    CopyStatusText(result.regions, sizeof(result.regions), status.regions, sizeof(status.regions));
                    CopyStatusText(result.current_region, sizeof(result.current_region), status.current_region,
                                   sizeof(status.current_region));
                    VQ_TUNNEL_LOG("vq%s: call [vq_p2p_agent_status] result:success, session:%p, id:%s, proxy:%d(0:p2p, "
                                  "1:relay, 2:lan), support:%s, find:%s, app:%s, conn:%ld\n",
                                  tag, session, id, status.proxy, TunnelProtocolNames(status.support).c_str(),
                                  TunnelProtocolNames(status.find).c_str(), TunnelProtocolNames(status.app).c_str(),
                                  conn_id);
                }
            }
        }
    }

    std::unique_lock<std::mutex> lock(m_tunnelMutex);
    const auto it = m_entries.find(conn_id);
    if (it == m_entries.end()) {
        // Stopped meanwhile: the stop destroyed the session the entry held and counted the
        // connection out; the port is still this worker's.
        lock.unlock();
        ClearPortFromVec(port);
        return;
    }
    const VQP2PTunnelCallback callback = it->second.result_callback;
    if (port != 0) {
        const std::uint16_t before = it->second.local_port;
        it->second.session = session;
        // From here the entry owns the port, and a stop or the destructor gives it back.
        it->second.local_port = port;
        // Registered before the lock is released, so a stop on another thread sees the callback
        // and waits for it. Registered any later, a stop could slip in between and return while
        // the callback was still about to run.
        EnterCallback(conn_id);
        lock.unlock();
        ClearPortFromVec(before);
        if (callback != nullptr)
            callback(port, &result);
        VQ_TUNNEL_LOG("vq%s:: callback to sdk, session:%p, id:%s, mapping port:%d, conn:%ld\n", tag, session, id, port,
                      conn_id);
        lock.lock();
        LeaveCallback(conn_id);
        return;
    }
    // The entry goes before the callback runs. A stop made from inside the callback then finds
    // nothing and returns 1, and the session is destroyed once, by the code below.
    m_entries.erase(it);
    EnterCallback(conn_id);
    lock.unlock();
    VQP2PTunnelResult failed{};
    failed.user_data = info.user_data;
    failed.conn_id = conn_id;
    if (callback != nullptr)
        callback(0, &failed);
    VQ_TUNNEL_LOG("vq%s:: callback to sdk, session:%p, id:%s, mapping port:%d, conn:%ld\n", tag, session, id, 0,
                  conn_id);
    lock.lock();
    // Signed off before the session is destroyed, so a stop of this id on another thread waits for
    // the callback alone and not for the agent.
    LeaveCallback(conn_id);
    lock.unlock();
    if (session != nullptr)
        DestroySession(session, "GetPortFromIDRS", info.id, conn_id, info.alone_p2p);
    --m_connectedAgents;
}

// Call this without m_tunnelMutex: an event the agent delivers meanwhile needs the same mutex in
// ForwardEvent.
void CVQP2PTunnel::DestroySession(vq_p2p_session_handle session, const char* where, const std::string& id,
                                  long conn_id, bool alone)
{
    const int result = m_calls.destroy_session(session);
    VQ_TUNNEL_LOG("vq%s:: call [vq_p2p_agent_destroy_session] in [%s],session:%p, id:%s, ret:%s, conn:%ld\n",
                  AloneTag(alone), where, session, id.c_str(), m_calls.error_code_message(result), conn_id);
}

void CVQP2PTunnel::EnterCallback(long conn_id)
{
    // The thread is kept next to the id so that a stop made inside the callback does not wait for
    // itself.
    m_running.push_back({conn_id, std::this_thread::get_id()});
}

void CVQP2PTunnel::LeaveCallback(long conn_id)
{
    const auto me = std::this_thread::get_id();
    // The search runs from the back, so nested callbacks on one thread leave innermost first.
    // std::next(it).base() is the forward iterator to the same element: when the last record
    // matches, `it` is rbegin() and the result is end() - 1.
    const auto it = std::find_if(m_running.rbegin(), m_running.rend(),
                                 [&](const RunningCallback& r) { return r.conn_id == conn_id && r.thread == me; });
    if (it != m_running.rend())
        m_running.erase(std::next(it).base());
    m_changed.notify_all();
}

void CVQP2PTunnel::WaitCallbacks(std::unique_lock<std::mutex>& lock, long conn_id)
{
    const auto me = std::this_thread::get_id();
    // Say a callback of connection 1 on thread A stops connection 2 while a callback of connection
    // 2 on thread B stops connection 1. Both threads are listed here, so A does not count B's
    // callback, nor B that of A, and both waits end.
    m_stopping.push_back(me);
    // A thread that is already asleep in its wait has to look again, because this thread's
    // callbacks have just stopped counting.
    m_changed.notify_all();
    m_changed.wait(lock, [&] {
        return std::none_of(m_running.begin(), m_running.end(), [&](const RunningCallback& r) {
            return r.conn_id == conn_id && r.thread != me &&
                   std::find(m_stopping.begin(), m_stopping.end(), r.thread) == m_stopping.end();
        });
    });
    m_stopping.erase(std::find(m_stopping.begin(), m_stopping.end(), me));
}

int CVQP2PTunnel::StopGetIPAndPort(long conn_id)
{
    std::unique_lock<std::mutex> lock(m_tunnelMutex);
    const auto it = m_entries.find(conn_id);
    if (it == m_entries.end()) {
        // Reached for an unknown id, a connection already stopped and a start that failed. The
        // wait is still needed, since RunWorker's failure branch removes the entry before its
        // callback has run.
        WaitCallbacks(lock, conn_id);
        lock.unlock();
        VQ_TUNNEL_LOG("vq%s:: app call [StopGetIPAndPort], session:%p, id:%s, conn:%ld\n", AloneTag(false), nullptr,
                      "", conn_id);
        return 1;
    }
    auto info = std::make_unique<STOP_THREAD_INFO>();
    info->entry = it->second;
    info->tunnel = this;
    m_entries.erase(it);
    WaitCallbacks(lock, conn_id);
    // A result callback does not raise the depth, as it runs on a pool worker, so a stop made
    // there does its work directly.
    const bool deferred = t_tunnelEventDepth > 0;
    if (deferred)
        ++m_workers;
    lock.unlock();

    // Copied for the last log line: once posted, the task owns the record and may already have
    // freed it.
    const bool alone = info->entry.alone_p2p;
    const vq_p2p_session_handle session = info->entry.session;
    const std::string id = info->entry.id;
    if (deferred) {
        // Inside an event callback: the agent's io thread may not wait for the agent.
        if (m_calls.post(&CVQP2PTunnel::StopConnectAndMapRSTask, info.get()) == 0) {
            info.release();
        } else {
            // No worker took the task, so this thread does the work and gives back the count taken
            // above.
            StopConnectAndMapRS(*info);
            WorkerEnded();
        }
    } else {
        StopConnectAndMapRS(*info);
    }
    VQ_TUNNEL_LOG("vq%s:: app call [StopGetIPAndPort], session:%p, id:%s, conn:%ld\n", AloneTag(alone), session,
                  id.c_str(), conn_id);
    return 1;
}

// Keeps the order of GetPortFromIDRS: the record is freed first, and WorkerEnded is the last use
// of the adapter.
intptr_t CVQP2PTunnel::StopConnectAndMapRSTask(void* arg)
{
    std::unique_ptr<STOP_THREAD_INFO> info(static_cast<STOP_THREAD_INFO*>(arg));
    CVQP2PTunnel* self = info->tunnel;
    self->StopConnectAndMapRS(*info);
    info.reset();
    self->WorkerEnded();
    return 0;
}

void CVQP2PTunnel::StopConnectAndMapRS(const STOP_THREAD_INFO& info)
{
    const TunnelEntry& entry = info.entry;
    // The entry's port is still 0 if the stop came in the middle of a start. A port the worker has
    // taken by then is given back by the worker itself.
    ClearPortFromVec(entry.local_port);
    if (entry.session != nullptr) {
        const int result = m_calls.destroy_session(entry.session);
        VQ_TUNNEL_LOG("vq%s:: call [vq_p2p_agent_destroy_session], session:%p, id:%s, ret:%s, conn:%ld\n",
                      AloneTag(entry.alone_p2p), entry.session, entry.id.c_str(), m_calls.error_code_message(result),
                      entry.conn_id);
    } else {
        // The stop came before the worker had stored a session. The worker will find its entry
        // gone and destroy any session it has made.
        VQ_TUNNEL_LOG("vq%s:: call [vq_p2p_agent_destroy_session], failed, not find sess, id:%s, conn:%ld\n",
                      AloneTag(entry.alone_p2p), entry.id.c_str(), entry.conn_id);
    }
    // This can happen before the worker has counted itself in. The count then goes from 0 to -1
    // and returns to 0 when the worker starts.
    --m_connectedAgents;
}

void CVQP2PTunnel::SessionCallback(const p2p_session_callback* event)
{
    if (event == nullptr || event->user_data == nullptr)
        return;
    static_cast<CVQP2PTunnel*>(event->user_data)->ForwardEvent(*event);
}

void CVQP2PTunnel::ForwardEvent(const p2p_session_callback& event)
{
    const long conn_id = static_cast<long>(event.conn_id);
    // The entry exists from the start call on, so an event that arrives before RunWorker has
    // stored the session is still delivered. Events of a removed connection end here.
    std::unique_lock<std::mutex> lock(m_tunnelMutex);
    const auto it = m_entries.find(conn_id);
    if (it == m_entries.end() || it->second.event_callback == nullptr)
        return;
    const VQP2PTunnelCallback callback = it->second.event_callback;
    VQP2PTunnelEvent record{};
    record.is_relay = event.is_relay;
    record.owner = it->second.owner;
    record.app_port = event.app_port;
    record.regions = event.regions;
    record.current_region = event.current_region;
    EnterCallback(conn_id);
    lock.unlock();
    // A counter and not a flag, so that an event nested in another on this thread does not clear
    // the mark too early. StopGetIPAndPort reads it to decide whether to hand its work to the
    // pool.
    ++t_tunnelEventDepth;
    // Port 0 does not mean failure here, as it does in a result callback; an event carries its
    // data in the record.
    callback(0, &record);
    --t_tunnelEventDepth;
    lock.lock();
    LeaveCallback(conn_id);
}

int CVQP2PTunnel::BackgroundDestroy()
{
    // The agent's result is only logged: the method returns 1 in any case and leaves the entries
    // alone.
    const int result = m_calls.enter_background(nullptr);
    VQ_TUNNEL_LOG("vq: app call [BackgroundDestroy], connected agent count:%ld, must be 0, do nothing here, ret:%d\n",
                  m_connectedAgents.load(), result);
    return 1;
}

void CVQP2PTunnel::SetNetworkStatusChanged()
{
    const int result = m_calls.network_status_changed(nullptr);
    VQ_TUNNEL_LOG("vq: app call [SetNetworkStatusChanged], ret:%d\n", result);
}

void CVQP2PTunnel::SetOperatorPlmn(const char* plmn)
{
    // A null plmn goes to the agent as it is. Only the log line replaces it, because printing null
    // through %s is undefined.
    const int result = m_calls.set_operator_plmn(plmn);
    VQ_TUNNEL_LOG("vq: app call [SetOperatorPlmn], plmn:%s, ret:%d\n", plmn != nullptr ? plmn : "empty", result);
}

void CVQP2PTunnel::EnableConsoleLog()
{
    // Before the agent has started this does nothing, and no setting is lost: InitP2PTunnel
    // applies the same switch after a successful start.
    if (m_init.load())
        m_calls.enable_console_log(global_config::instance().console_log.load());
}

int CVQP2PTunnel::CheckP2POnline(const VQP2POnlineParam* param, VQP2POnlineInfo* info)
{
    // These cases return before `info` is written, so its old content stays.
    if (!m_init.load() || param == nullptr || info == nullptr)
        return -1;
    info->status = -1;
    const std::size_t id_length = strnlen(param->id, sizeof(param->id));
    if (id_length == sizeof(param->id))
        return -1;
    const std::string text = TunnelOnlineText(std::string(param->id, id_length), param->timeout);
    const int result = m_calls.check_device_online(text.c_str());
    // A return of 0 only means that the agent was asked; the answer is in `status`. An offline
    // device gives 0 with status -15, and any other error gives 0 with status -1.
    if (result == vq_p2p_success)
        info->status = 0;
    else if (result == vq_p2p_id_offline)
        info->status = -15;
    return 0;
}

std::size_t CVQP2PTunnel::entry_count() const
{
    // An entry counts from the start call on, before its worker runs, so this number can be above
    // connected_agent_count().
    std::lock_guard<std::mutex> lock(m_tunnelMutex);
    return m_entries.size();
}

} // namespace vqnet

/*
 * Provides a peer-to-peer agent double as a table of static functions backed by one process-wide
 * instance. The code under test calls through the table, while the test case works on the same
 * instance from the other side, choosing answers, reading records and raising events. Create puts
 * a session with its callback into the live map, SendEvent looks it up there to deliver an event,
 * and Destroy takes it out. One mutex guards the records and the map, and one condition variable
 * serves held calls, the waits for counts, and a destroy waiting for an event to end.
 */
#include "tunnel_fake_agent.h"

#include <cstring>

namespace tunneltest {

namespace {

constexpr auto kFakeWait = std::chrono::seconds(20);

} // namespace

FakeAgent& FakeAgent::get()
{
    static FakeAgent agent;
    return agent;
}

// The entries are matched by position, so their order must follow the members of TunnelAgentCalls.
const vqnet::TunnelAgentCalls& FakeAgent::Calls()
{
    static const vqnet::TunnelAgentCalls calls = {Init,   Create,     Destroy, Connect, Map,     Status,  Online,
                                                  Background, Network, Plmn,   Console, Message, Post};
    return calls;
}

// Clears the holds before it notifies, so a call still waiting in WaitIfHeld() can go on. next_
// keeps its value, so a handle from before the reset can't match a session made after it.
void FakeAgent::Reset()
{
    std::lock_guard<std::mutex> lock(m_);
    init_result = 0;
    create_fails = false;
    connect_result = mapping_result = status_result = online_result = post_result = 0;
    status_fill = _VQ_P2P_STATUS_{};
    hold_create_ = hold_connect_ = false;
    held_ = 0;
    live_.clear();
    init_.clear();
    session_.clear();
    connect_.clear();
    mapping_.clear();
    online_.clear();
    plmn_.clear();
    console_.clear();
    destroy_threads_.clear();
    background_ = network_ = destroyed_ = refused_ = 0;
    cv_.notify_all();
}

void FakeAgent::HoldCreate(bool on)
{
    std::lock_guard<std::mutex> lock(m_);
    hold_create_ = on;
    cv_.notify_all();
}

void FakeAgent::HoldConnect(bool on)
{
    std::lock_guard<std::mutex> lock(m_);
    hold_connect_ = on;
    cv_.notify_all();
}

void FakeAgent::Release()
{
    std::lock_guard<std::mutex> lock(m_);
    hold_create_ = hold_connect_ = false;
    cv_.notify_all();
}

// The count covers held Create and Connect calls together, and the match is exact: with two calls
// held, WaitHeld(1) does not succeed.
bool FakeAgent::WaitHeld(int n)
{
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kFakeWait, [&] { return held_ == n; });
}

// Locks m_ itself, so the caller must not hold it. The flag comes by reference because the wait
// has to see Release() change it; a copy would keep its first value. When the wait times out, the
// call goes on as if released.
void FakeAgent::WaitIfHeld(bool& hold)
{
    std::unique_lock<std::mutex> lock(m_);
    if (!hold)
        return;
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lock, kFakeWait, [&] { return !hold; });
    --held_;
}

std::vector<std::string> FakeAgent::InitTexts()
{
    std::lock_guard<std::mutex> lock(m_);
    return init_;
}

std::vector<std::string> FakeAgent::SessionTexts()
{
    std::lock_guard<std::mutex> lock(m_);
    return session_;
}

std::vector<std::string> FakeAgent::ConnectTexts()
{
    std::lock_guard<std::mutex> lock(m_);
    return connect_;
}

std::vector<std::string> FakeAgent::MappingTexts()
{
    std::lock_guard<std::mutex> lock(m_);
    return mapping_;
}

std::vector<std::string> FakeAgent::OnlineTexts()
{
    std::lock_guard<std::mutex> lock(m_);
    return online_;
}

std::vector<int> FakeAgent::ConsoleCalls()
{
    std::lock_guard<std::mutex> lock(m_);
    return console_;
}

std::vector<std::string> FakeAgent::PlmnCalls()
{
    std::lock_guard<std::mutex> lock(m_);
    return plmn_;
}

int FakeAgent::BackgroundCalls()
{
    std::lock_guard<std::mutex> lock(m_);
    return background_;
}

int FakeAgent::NetworkCalls()
{
    std::lock_guard<std::mutex> lock(m_);
    return network_;
}

int FakeAgent::DestroyCount()
{
    std::lock_guard<std::mutex> lock(m_);
    return destroyed_;
}

int FakeAgent::RefusedDestroys()
{
    std::lock_guard<std::mutex> lock(m_);
    return refused_;
}

std::vector<std::thread::id> FakeAgent::DestroyThreads()
{
    std::lock_guard<std::mutex> lock(m_);
    return destroy_threads_;
}

std::size_t FakeAgent::LiveSessions()
{
    std::lock_guard<std::mutex> lock(m_);
    return live_.size();
}

std::vector<void*> FakeAgent::LiveHandles()
{
    std::lock_guard<std::mutex> lock(m_);
    std::vector<void*> handles;
    for (const auto& entry : live_)
        handles.push_back(entry.first);
    return handles;
}

// Compares with >=, so a destroy that came before the wait, or one more than expected, still
// counts.
bool FakeAgent::WaitDestroyed(int n)
{
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, kFakeWait, [&] { return destroyed_ >= n; });
}

bool FakeAgent::Emit(void* handle, std::uint8_t is_relay, std::uint16_t app_port, const char* regions,
                     const char* current_region)
{
    p2p_session_callback event{};
    event.is_relay = is_relay;
    event.app_port = app_port;
    event.regions = regions;
    event.current_region = current_region;
    return SendEvent(handle, event, false, nullptr);
}

bool FakeAgent::EmitWithUser(void* handle, void* user_data)
{
    p2p_session_callback event{};
    event.app_port = 1;
    return SendEvent(handle, event, true, user_data);
}

// Fills in the session's conn_id and user data, then runs the callback on the calling thread with
// m_ released. The callback may therefore call back into the agent, even Destroy, without locking
// m_ twice. Returns true for a live session even when it has no callback.
bool FakeAgent::SendEvent(void* handle, const p2p_session_callback& base, bool replace_user, void* user_data)
{
    p2p_session_callback event = base;
    p2p_session_callback_fn callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_);
        const auto it = live_.find(handle);
        if (it == live_.end())
            return false;
        callback = it->second.callback;
        event.conn_id = it->second.conn_id;
        event.user_data = replace_user ? user_data : it->second.user_data;
        // From here until the count drops again, Destroy waits on another thread and refuses on
        // this one.
        ++it->second.emitting;
        it->second.emitter = std::this_thread::get_id();
    }
    if (callback != nullptr)
        callback(&event);
    std::lock_guard<std::mutex> lock(m_);
    // Looked up afresh because the entry may have gone while m_ was free, for instance through
    // Reset().
    const auto it = live_.find(handle);
    if (it != live_.end())
        --it->second.emitting;
    cv_.notify_all();
    return true;
}

int FakeAgent::Init(const p2p_agent_init_param* param)
{
    FakeAgent& self = get();
    std::lock_guard<std::mutex> lock(self.m_);
    self.init_.push_back(param != nullptr && param->json != nullptr ? param->json : "");
    return self.init_result;
}

// Records the text before the hold, so a case can read it while the call is held. create_fails is
// read after the hold, so a case may choose the failure before it calls Release(). The session
// becomes live at the end, and param has to stay valid until then.
vq_p2p_session_handle FakeAgent::Create(const p2p_session_param* param)
{
    FakeAgent& self = get();
    {
        std::lock_guard<std::mutex> lock(self.m_);
        self.session_.push_back(param->json != nullptr ? param->json : "");
    }
    self.WaitIfHeld(self.hold_create_);
    std::lock_guard<std::mutex> lock(self.m_);
    if (self.create_fails)
        return nullptr;
    // The handle is just a number used as a map key and is never dereferenced here: the first is
    // 0x1000, the next 0x1010.
    void* handle = reinterpret_cast<void*>(self.next_);
    self.next_ += 0x10;
    self.live_[handle] = Session{param->callback, param->user_data, param->conn_id};
    return handle;
}

int FakeAgent::Destroy(vq_p2p_session_handle session)
{
    FakeAgent& self = get();
    std::unique_lock<std::mutex> lock(self.m_);
    const auto it = self.live_.find(session);
    if (it == self.live_.end())
        return vq_p2p_session_not_found;
    // Waiting here would block the very thread that has to finish the event, so the call is
    // refused and the session stays live.
    if (it->second.emitting > 0 && it->second.emitter == std::this_thread::get_id()) {
        ++self.refused_;
        return vq_p2p_ctx_err;
    }
    // The wait releases m_, so the predicate searches the map again instead of trusting the
    // iterator found above. After the time limit the session is erased even if its event is still
    // running.
    self.cv_.wait_for(lock, kFakeWait, [&] {
        const auto again = self.live_.find(session);
        return again == self.live_.end() || again->second.emitting == 0;
    });
    self.live_.erase(session);
    ++self.destroyed_;
    self.destroy_threads_.push_back(std::this_thread::get_id());
    self.cv_.notify_all();
    return 0;
}

int FakeAgent::Connect(vq_p2p_session_handle, const char* json)
{
    FakeAgent& self = get();
    {
        std::lock_guard<std::mutex> lock(self.m_);
        self.connect_.push_back(json != nullptr ? json : "");
    }
    // Held with m_ released, since WaitIfHeld() locks it. The result is read afterwards, so a case
    // can set it before Release().
    self.WaitIfHeld(self.hold_connect_);
    return self.connect_result;
}

int FakeAgent::Map(vq_p2p_session_handle, const char* json)
{
    FakeAgent& self = get();
    std::lock_guard<std::mutex> lock(self.m_);
    self.mapping_.push_back(json != nullptr ? json : "");
    return self.mapping_result;
}

int FakeAgent::Status(vq_p2p_session_handle, _VQ_P2P_STATUS_* status)
{
    FakeAgent& self = get();
    std::lock_guard<std::mutex> lock(self.m_);
    if (self.status_result != 0)
        return self.status_result;
    // The copy below would overwrite the size the caller filled in, so it is kept aside and put
    // back.
    const std::uint32_t size = status->size;
    *status = self.status_fill;
    status->size = size;
    return 0;
}

int FakeAgent::Online(const char* json)
{
    FakeAgent& self = get();
    std::lock_guard<std::mutex> lock(self.m_);
    self.online_.push_back(json != nullptr ? json : "");
    return self.online_result;
}

int FakeAgent::Background(const char*)
{
    FakeAgent& self = get();
    std::lock_guard<std::mutex> lock(self.m_);
    return ++self.background_ > 0 ? 0 : -1;
}

int FakeAgent::Network(const char*)
{
    FakeAgent& self = get();
    std::lock_guard<std::mutex> lock(self.m_);
    return ++self.network_ > 0 ? 0 : -1;
}

int FakeAgent::Plmn(const char* plmn)
{
    FakeAgent& self = get();
    std::lock_guard<std::mutex> lock(self.m_);
    // Null is recorded as "(null)" to tell it from an empty text; the JSON records turn null into
    // an empty text.
    self.plmn_.push_back(plmn != nullptr ? plmn : "(null)");
    return 0;
}

void FakeAgent::Console(bool on)
{
    FakeAgent& self = get();
    std::lock_guard<std::mutex> lock(self.m_);
    self.console_.push_back(on ? 1 : 0);
}

const char* FakeAgent::Message(int code)
{
    return code == 0 ? "vq_p2p_success" : "vq_p2p_fail";
}

// A non-zero post_result is returned without starting the task, so proc never runs and arg stays
// with the caller.
int FakeAgent::Post(jw_task_proc_t proc, void* arg)
{
    if (get().post_result != 0)
        return get().post_result;
    return jw_task_add(proc, arg);
}

} // namespace tunneltest

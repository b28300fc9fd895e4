// A stand-in for the peer-to-peer agent behind the tunnel adapter: it records every text
// it receives, answers with the results a case chooses, can hold the blocking calls until
// the case lets them go, and sends path events to its live sessions from a thread of its
// own, as the agent's io thread does. Like the agent, it refuses to destroy a session from
// the thread that is delivering that session's event (-49), and a destroy waits until no
// event of the session is being delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vq_tunnel/tunnel_agent.h"

namespace tunneltest {

class FakeAgent {
public:
    static FakeAgent& get();
    // The table an adapter is built over.
    static const vqnet::TunnelAgentCalls& Calls();

    // Forgets every record and sets every answer back to success.
    void Reset();

    // Answers.
    int init_result = 0;
    bool create_fails = false;
    int connect_result = 0;
    int mapping_result = 0;
    int status_result = 0;
    int online_result = 0;
    int post_result = 0;            // non-zero: no worker is started
    _VQ_P2P_STATUS_ status_fill{};  // copied into every status answer (size kept)

    // Holds: the calls wait (at most 20 s) until Release().
    void HoldCreate(bool on);
    void HoldConnect(bool on);
    void Release();
    // Waits until exactly `n` calls are held; false after 20 s.
    bool WaitHeld(int n);

    // Records (read under lock through the accessors).
    std::vector<std::string> InitTexts();
    std::vector<std::string> SessionTexts();
    std::vector<std::string> ConnectTexts();
    std::vector<std::string> MappingTexts();
    std::vector<std::string> OnlineTexts();
    std::vector<int> ConsoleCalls();   // 1 on, 0 off
    std::vector<std::string> PlmnCalls();
    int BackgroundCalls();
    int NetworkCalls();
    int DestroyCount();
    int RefusedDestroys();
    std::vector<std::thread::id> DestroyThreads();
    std::size_t LiveSessions();
    std::vector<void*> LiveHandles();
    // Waits until `n` sessions were destroyed; false after 20 s.
    bool WaitDestroyed(int n);

    // Sends an event to session `handle` on the calling thread; false when it is not live.
    bool Emit(void* handle, std::uint8_t is_relay, std::uint16_t app_port, const char* regions = nullptr,
              const char* current_region = nullptr);
    // Sends an event with the session's own data but `user_data` replaced.
    bool EmitWithUser(void* handle, void* user_data);

private:
    struct Session {
        p2p_session_callback_fn callback;
        void* user_data;
        std::uint64_t conn_id;
        int emitting = 0;
        std::thread::id emitter;
    };

    static int Init(const p2p_agent_init_param* param);
    static vq_p2p_session_handle Create(const p2p_session_param* param);
    static int Destroy(vq_p2p_session_handle session);
    static int Connect(vq_p2p_session_handle session, const char* json);
    static int Map(vq_p2p_session_handle session, const char* json);
    static int Status(vq_p2p_session_handle session, _VQ_P2P_STATUS_* status);
    static int Online(const char* json);
    static int Background(const char* json);
    static int Network(const char* json);
    static int Plmn(const char* plmn);
    static void Console(bool on);
    static const char* Message(int code);
    static int Post(jw_task_proc_t proc, void* arg);

    void WaitIfHeld(bool& hold);
    bool SendEvent(void* handle, const p2p_session_callback& base, bool replace_user, void* user_data);

    std::mutex m_;
    std::condition_variable cv_;
    bool hold_create_ = false, hold_connect_ = false;
    int held_ = 0;
    std::uintptr_t next_ = 0x1000;
    std::map<void*, Session> live_;
    std::vector<std::string> init_, session_, connect_, mapping_, online_, plmn_;
    std::vector<int> console_;
    std::vector<std::thread::id> destroy_threads_;
    int background_ = 0, network_ = 0, destroyed_ = 0, refused_ = 0;
};

} // namespace tunneltest

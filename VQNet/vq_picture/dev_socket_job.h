// The attempt loop that the small picture and answer jobs share: wait for the login,
// one request on a socket of the job's own, the job's step on an accepted reply, a pause
// and another attempt after a failure while attempts remain. The stop always waits for
// the worker's end, logged in or not.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sync/CSysEvent.h"
#include "vq_job/VQSyncSocketWrapper.h"

namespace vqnet {

class DevConnection;

class DevSocketJob {
public:
    struct settings {
        const char* label;
        std::uint16_t main;
        unsigned send_seconds;
        unsigned receive_seconds;
        int receive_buffer;
        int attempts;
    };

    DevSocketJob(DevConnection* conn, const settings& s);
    virtual ~DevSocketJob();
    DevSocketJob(const DevSocketJob&) = delete;
    DevSocketJob& operator=(const DevSocketJob&) = delete;

    // Queues the worker; false when it could not be queued.
    virtual bool Start();
    // Ends the worker (socket shut down, stop event set) and waits for its end.
    virtual void Stop();

    // The receive time-out of each request (tests shorten it).
    unsigned receive_seconds;
    unsigned retry_pause_ms = 1000;

protected:
    // The request body.
    virtual std::vector<std::uint8_t> Body() = 0;
    // The job's step after an accepted reply (on the worker; the socket is open).
    virtual void Step(MsgBuf& reply) = 0;
    // A reply with another result than 0 (jobs that accept any result never see it).
    virtual void Refused(unsigned) {}
    virtual bool AcceptsAnyResult() const { return false; }
    // The table of the pause after a failure and of the loop's end, by attempts left.
    virtual bool PauseAfterFailure(int left) const { return left > 1; }
    virtual bool GoOn(int left_before) const { return left_before > 1; }
    // The end of the worker, before the stop may return.
    virtual void Finish() {}

    bool running() const { return m_running; }
    void NoMoreAttempts() { m_attempts = 0; }
    VQSyncSocketWrapper& socket() { return m_socket; }
    DevConnection* m_conn;

private:
    static long Worker(void* job);
    void Loop();
    bool Attempt();
    void CloseSocket();

    settings m_settings;
    VQSyncSocketWrapper m_socket;
    std::mutex m_socketMutex;
    bool m_socketOpen = false;
    int m_attempts;
    std::atomic<bool> m_running{false};
    bool m_queued = false;
    CSysEvent m_stop{1, 0};
    CSysEvent m_done{1, 0};
};

} // namespace vqnet

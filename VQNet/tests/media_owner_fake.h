// A recording owner of the media connection: every status, login result, alarm and
// listener call it is told, with bounded waits for the tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vq_conn/conn_media.h"

namespace vqnettest {

// One record serves every kind of call; `type` tells which fields were filled, and the others keep
// their defaults.
struct MediaEvent {
    enum Type { status, logged_in, alarm, listen, unlisten } type = status;
    // The status or login code, or for a listen event the class_info as a number; alarm and
    // unlisten events leave it 0.
    int code = 0;
    std::string text;
    bool error = false;
    int error_value = 0;
    std::vector<std::uint8_t> body;
    // Stays -1 in events other than logged_in.
    int mode = -1;
    vqnet::MsgHeadWrap head;
    std::uint16_t port = 0;
    // When the connection told it (on its io thread).
    std::chrono::steady_clock::time_point at;
};

// Each override turns its arguments into a MediaEvent and passes it to add, which stamps, stores
// and announces it. The list is never cleared, so the waits and lookups see everything since
// construction.
class MediaOwnerFake : public vqnet::conn_media_owner {
public:
    void LoginStatusFunc(int code, const boost::system::error_code& ec, const char* message, const char*) override
    {
        MediaEvent e;
        e.code = code;
        e.error = static_cast<bool>(ec);
        e.error_value = ec.value();
        // A null message becomes empty text, since building a std::string from a null pointer is
        // undefined.
        e.text = message ? message : "";
        add(std::move(e));
        // Called after add has released the mutex, so the hook may read events(). It must not wait
        // for a later event, as that would block the thread that reports it. The login success
        // overload does not call it.
        if (on_status)
            on_status(code);
    }
    void LoginStatusFunc(int code, const std::uint8_t* record, std::size_t length,
                         vqnet::EnctiptDecriptDigestReqType mode) override
    {
        MediaEvent e;
        e.type = MediaEvent::logged_in;
        e.code = code;
        e.body.assign(record, record + length);
        e.mode = mode;
        add(std::move(e));
    }
    void ProcessAlarmReport(const vqnet::MsgHeadWrap& head, const std::uint8_t* body) override
    {
        MediaEvent e;
        e.type = MediaEvent::alarm;
        e.head = head;
        // Copies head.size bytes, so the body must hold at least that many; the copy stays
        // readable after the callback returns.
        e.body.assign(body, body + head.size);
        add(std::move(e));
    }
    // Only the port and the kind are recorded; the key object and the listener pointer are
    // dropped, so an unlisten event can't be matched to its listen event by pointer.
    void register_p2p_mode_listen(std::weak_ptr<vqnet::GetPrivateKey>, void*, std::uint16_t port,
                                  vqnet::class_info kind) override
    {
        MediaEvent e;
        e.type = MediaEvent::listen;
        e.port = port;
        e.code = static_cast<int>(kind);
        add(std::move(e));
    }
    void unregister_p2p_mode_listen(void*) override
    {
        MediaEvent e;
        e.type = MediaEvent::unlisten;
        add(std::move(e));
    }

    // Waits (bounded) until `pred` holds for the events so far.
    bool wait(const std::function<bool(const std::vector<MediaEvent>&)>& pred,
              std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        // The predicate runs under the mutex, so it must not call events(), codes() or another
        // method that locks it.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return pred(m_events); });
    }
    // A code told before the call counts too, and the wait then returns at once. To wait for a
    // second 3, count the matches with wait instead.
    bool wait_status(int code, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return wait([code](const std::vector<MediaEvent>& ev) {
            for (const auto& e : ev)
                if ((e.type == MediaEvent::status || e.type == MediaEvent::logged_in) && e.code == code)
                    return true;
            return false;
        }, limit);
    }
    std::vector<MediaEvent> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // The status codes told so far, in order (login success as 101).
    std::vector<int> codes()
    {
        std::vector<int> out;
        for (const auto& e : events())
            if (e.type == MediaEvent::status || e.type == MediaEvent::logged_in)
                out.push_back(e.code);
        return out;
    }

    // When status `code` (login success as 101) was first told; false when it was not.
    bool status_at(int code, std::chrono::steady_clock::time_point* out)
    {
        // Walks a copy of the list, so the mutex is not held during the search. `out` is left
        // untouched when nothing matches.
        for (const auto& e : events())
            if ((e.type == MediaEvent::status || e.type == MediaEvent::logged_in) && e.code == code) {
                *out = e.at;
                return true;
            }
        return false;
    }

    // The failure (status 3) told, if any.
    bool failure(MediaEvent* out)
    {
        // Gives the first failure only; later ones are found through events().
        for (const auto& e : events())
            if (e.type == MediaEvent::status && e.code == 3) {
                *out = e;
                return true;
            }
        return false;
    }

    std::function<void(int)> on_status; // runs on the io thread

private:
    void add(MediaEvent e)
    {
        // Taken before the lock, so time spent waiting for the mutex does not shift it.
        e.at = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<MediaEvent> m_events;
};

// The guard's memory kept in the test.
class SrpMemoryFake : public vqnet::srp_login_memory {
public:
    bool did_srp_login(const std::string& device) override
    {
        std::lock_guard<std::mutex> lock(m);
        return devices.count(device) != 0;
    }
    void remember_srp_login(const std::string& device) override
    {
        std::lock_guard<std::mutex> lock(m);
        // A set, so remembering the same device twice changes nothing.
        devices.insert(device);
    }
    std::mutex m;
    // Open to tests, which can fill it before a login or inspect it afterwards; hold `m` while a
    // connection may be using it.
    std::set<std::string> devices;
};

} // namespace vqnettest

// What the LAN broadcast client tests share: the library started for the test, simulated
// devices (the recorder's LAN responder), and a recorder of the client's callbacks.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "media_fixture.h"
#include "net_owner_fixture.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_lan/vq_boardcast_client.h"
#include "vq_entries/vq_net_start.h"

namespace vqnettest {

using lan_clock = std::chrono::steady_clock;

// One callback of a client: a reply (its bytes) or the end (no reply).
struct LanCall {
    // An end carries no bytes, because both callbacks copy bytes only from a non-null pointer.
    bool end = false;
    std::vector<std::uint8_t> bytes;
    lan_clock::time_point at;
    // The device's text at offset 240 of a search record.
    std::string identity() const
    {
        // A call of 240 bytes or fewer has nothing at offset 240, so an end or a short tool reply
        // gives an empty string instead of a read past the buffer.
        if (bytes.size() <= 240)
            return std::string();
        const char* text = reinterpret_cast<const char*>(bytes.data() + 240);
        // The limit stops the scan at the end of the record when the text has no terminating zero.
        return std::string(text, strnlen(text, bytes.size() - 240));
    }
};

// The callbacks add calls on the io thread while the test thread waits for them or copies them
// out, with m_mutex guarding the list. The functions from Search and Tool capture this object, so
// it must outlive every client that holds them.
class LanCalls {
public:
    vqnet::vq_boardcast_client::search_callback Search()
    {
        return [this](const std::uint8_t* record, vqnet::vq_boardcast_client* client) {
            LanCall c;
            c.end = record == nullptr;
            // The search callback gets no length, so a non-null record must have at least
            // kLanSearchRecordSize readable bytes.
            if (record)
                c.bytes.assign(record, record + vqnet::kLanSearchRecordSize);
            Add(std::move(c), client);
        };
    }
    vqnet::vq_boardcast_client::tool_callback Tool()
    {
        return [this](const std::uint8_t* body, int length, vqnet::vq_boardcast_client* client) {
            LanCall c;
            // Only a null body with length 0 is the end; any other call without bytes is kept as a
            // reply with empty bytes.
            c.end = body == nullptr && length == 0;
            if (body && length > 0)
                c.bytes.assign(body, body + length);
            Add(std::move(c), client);
        };
    }
    // Runs inside every callback, on the io thread.
    std::function<void(const LanCall&, vqnet::vq_boardcast_client*)> inside;

    // The predicate runs with m_mutex held, so it must use the list it is given; calling Calls()
    // from it would deadlock.
    bool WaitFor(const std::function<bool(const std::vector<LanCall>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return pred(m_calls); });
    }
    bool WaitEnd(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return WaitFor([](const std::vector<LanCall>& calls) { return Ends(calls) > 0; }, limit);
    }
    std::vector<LanCall> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Takes no lock, which lets WaitEnd use it inside a predicate.
    static int Ends(const std::vector<LanCall>& calls)
    {
        int n = 0;
        for (const LanCall& c : calls)
            n += c.end ? 1 : 0;
        return n;
    }
    static std::vector<LanCall> Replies(const std::vector<LanCall>& calls)
    {
        std::vector<LanCall> out;
        for (const LanCall& c : calls)
            if (!c.end)
                out.push_back(c);
        return out;
    }

private:
    void Add(LanCall c, vqnet::vq_boardcast_client* client)
    {
        c.at = lan_clock::now();
        // Runs before the lock is taken and the call is stored, so the hook may use Calls(), which
        // does not show this call yet. A waiting test wakes only after the hook has returned.
        if (inside)
            inside(c, client);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(c));
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<LanCall> m_calls;
};

inline std::uint32_t HostOrder(const char* dotted)
{
    return ntohl(inet_addr(dotted));
}
inline std::uint32_t NetOrder(const char* dotted)
{
    return inet_addr(dotted);
}

// Sets TZ for the life of the object.
class ScopedTz {
public:
    explicit ScopedTz(const char* zone)
    {
        const char* old = std::getenv("TZ");
        // Tells an unset TZ from an empty one, so the destructor can restore either.
        m_had = old != nullptr;
        // Copied because setenv may invalidate the pointer that getenv returned.
        if (old)
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTz()
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

// Entries of a responder's wire log of one kind ("search", "provision", "answered", …).
inline std::vector<Json::Value> LanLog(const SimRec& rec, const std::string& kind)
{
    std::vector<Json::Value> out;
    for (const Json::Value& e : rec.WireLog())
        if (e["kind"].asString() == kind)
            out.push_back(e);
    return out;
}

} // namespace vqnettest

// Test owners of the reachability checks and of address resolution that keep what they
// are told, with the time it arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vq_resolve/probe_owner.h"
#include "vq_resolve/resolution_owner.h"

namespace vqnettest {

// Waits (bounded) on a list that another thread fills.
template <class T>
class Recorded {
public:
    // Wakes all waiters, as each may wait for a different count.
    void add(T item)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(std::move(item));
        m_cv.notify_all();
    }
    // Returns a copy of the whole list, which is shorter than count after a time-out and may be
    // longer, so callers check the size before they index. Items added before the call count too.
    std::vector<T> wait(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, limit, [&] { return m_items.size() >= count; });
        return m_items;
    }
    // A snapshot without waiting: an empty one says only that nothing has arrived yet.
    std::vector<T> items()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<T> m_items;
};

// Filled by position from a braced list, so the order of the fields must match handle_ip_callback.
struct IpReport {
    std::string host;
    unsigned port = 0;
    unsigned media_port = 0;
    std::chrono::steady_clock::time_point at;
};

struct CgiReport {
    std::string host;
    unsigned port = 0;
    bool port_learned = false;
    int media = -1; // 0 false, 1 true, -1 indeterminate
    std::string protocol;
    bool from_check = false;
    std::chrono::steady_clock::time_point at;
};

class ProbeOwner : public vqnet::probe_owner {
public:
    void handle_ip_callback(const std::string& host, unsigned port, unsigned media_port,
                            const vqnet::_P2P_INFO_*) override
    {
        ip.add({host, port, media_port, std::chrono::steady_clock::now()});
    }
    void handle_cgi_callback(const std::string& host, unsigned port, bool port_learned, boost::logic::tribool media,
                             std::string protocol, bool from_check) override
    {
        // Indeterminate has to be asked first: as a condition it counts as false and would be
        // recorded as 0.
        cgi.add({host, port, port_learned, boost::logic::indeterminate(media) ? -1 : (media ? 1 : 0), protocol,
                 from_check, std::chrono::steady_clock::now()});
    }
    Recorded<IpReport> ip;
    Recorded<CgiReport> cgi;
};

struct Success {
    std::string msg;
    vqnet::ip_info info;
    bool confirmed = false;
};

struct P2PMessage {
    unsigned short port = 0;
    int path_mode = 0;
    std::string region_list;
    std::string current_region;
};

// Three separate lists without times, so the order between a success, a failure and a message is
// not kept.
class ResolutionOwner : public vqnet::resolution_owner {
public:
    void on_success(const char* msg, const vqnet::ip_info& info, bool confirmed) override
    {
        successes.add({msg, info, confirmed});
    }
    void on_fail(const char* msg) override { failures.add(msg); }
    void on_vq_p2p_msg(unsigned short port, int path_mode, const char* region_list, const char* current_region) override
    {
        // A std::string cannot be built from a null pointer, so null is stored as empty and a test
        // cannot tell the two apart.
        messages.add({port, path_mode, region_list ? region_list : "", current_region ? current_region : ""});
    }
    Recorded<Success> successes;
    Recorded<std::string> failures;
    Recorded<P2PMessage> messages;
};

} // namespace vqnettest

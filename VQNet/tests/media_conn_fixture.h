// A media connection against the simulated recorder, driven from the test thread through
// the io context, with the recording owner and an in-test downgrade memory.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "media_owner_fake.h"
#include "net_owner_fixture.h"
#include "simrec_process.h"
#include "vq_conn/conn_media.h"
#include "vq_entries/vq_net_start.h"

namespace vqnettest {

constexpr char kMediaUser[] = "viewer";
constexpr char kMediaPassword[] = "Media-Pass-37";
// Query returns this both when the request could not be handed to the io thread and when the wait
// ran out.
constexpr unsigned kNoResult = 999;

// Uses the same user and password as LiveMedia::Record, so a default login matches the recorder's
// one account. To test a refused login, change one side only.
inline Json::Value MediaRecorderConfig(const std::string& address, int announced, bool srp = true)
{
    Json::Value c;
    c["address"] = address;
    Json::Value acct;
    acct["user"] = kMediaUser;
    acct["password"] = kMediaPassword;
    acct["salt"] = "0C0FFEE37A";
    c["accounts"].append(acct);
    c["srp"] = srp;
    c["announced_mode"] = announced;
    c["login_value"] = 0x37373737;
    return c;
}

// Creates, starts, queries and stops the connection through sync_call, so the test thread does not
// run these steps itself.
class LiveMedia {
public:
    LiveMedia() { vqnet::net_pool().start(); }
    ~LiveMedia() { Stop(); }

    vqnet::dev_login_info Record(const SimRec& rec) const
    {
        vqnet::dev_login_info r;
        r.ip_or_id = r.real_ip_or_id = rec.address();
        r.port = r.real_port = rec.port();
        r.user = kMediaUser;
        r.password = kMediaPassword;
        r.oem_type_int = 1;
        r.login_value = 0x5A5A;
        r.log_dev = "[media test]";
        return r;
    }

    // Creates and starts the connection on the io thread; `tune` adjusts it first.
    void Start(const vqnet::dev_login_info& record, const std::function<void(vqnet::conn_media&)>& tune = {})
    {
        NetIo().sync_call([&] {
            // An earlier connection is replaced here without being stopped, so call Stop before a
            // second Start.
            conn = std::make_shared<vqnet::conn_media>(owner.get(), NetIo());
            // Set before `tune` runs, so `tune` can put another memory in its place, and before
            // start, so the login already finds it.
            conn->srp_memory = &memory;
            if (tune)
                tune(*conn);
            conn->start(record);
        });
    }
    void Start(const SimRec& rec, const std::function<void(vqnet::conn_media&)>& tune = {})
    {
        Start(Record(rec), tune);
    }

    void Stop()
    {
        // The connection is stopped but kept, so a test can still look at it. The destructor calls
        // stop again after a test's own Stop.
        if (conn)
            NetIo().sync_call([this] { conn->stop(); });
    }

    // One request from this thread, waited for (kNoResult when no answer within `limit`).
    unsigned Query(const void* record, std::uint16_t main, int kind, std::uint32_t extra,
                   vqnet::reply_destination dest = {}, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        // Shared because Query may give up at `limit` while the request is still open; a late
        // answer then still has a live promise to set.
        auto promise = std::make_shared<std::promise<unsigned>>();
        std::future<unsigned> f = promise->get_future();
        if (!NetIo().sync_call([&] {
                conn->_QuerySet(promise, static_cast<const std::uint8_t*>(record), main, kind, extra, dest);
            }))
            return kNoResult;
        if (f.wait_for(limit) != std::future_status::ready)
            return kNoResult;
        return f.get();
    }

    // T can't be deduced from a lambda, so callers name it, as in OnIo<int>(...). T needs a
    // default value, which is returned when `fn` did not run.
    template <class T>
    T OnIo(const std::function<T()>& fn)
    {
        T value{};
        NetIo().sync_call([&] { value = fn(); });
        return value;
    }

    // The connection gets plain pointers to the owner and the memory. Members are destroyed in
    // reverse order, so `conn` must stay declared after both to be released first.
    std::shared_ptr<MediaOwnerFake> owner = std::make_shared<MediaOwnerFake>();
    SrpMemoryFake memory;
    std::shared_ptr<vqnet::conn_media> conn;
};

} // namespace vqnettest

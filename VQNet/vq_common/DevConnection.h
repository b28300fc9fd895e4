// The device connection behind a handle of the network interface: its lock, its copy of
// the login record with the protection mode recorded at login, the user name and password
// given at the start, and what the connection state machine reports back (logged-in flag,
// login event, channel names).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sync/CSysEvent.h"
#include "vq_common/dev_login_info.h"

namespace vqnet {

class session_conn;

class DevConnection {
public:
    static constexpr std::size_t kChannelNames = 256;

    // The login-status update's kinds.
    enum login_status_kind { status_closed = 0, status_logged_in = 1, status_record_only = 2 };

    DevConnection() = default;
    ~DevConnection();
    DevConnection(const DevConnection&) = delete;
    DevConnection& operator=(const DevConnection&) = delete;

    std::mutex mutex;
    dev_login_info login_info;
    std::string user;
    std::string password;
    std::uint32_t crypto_mode = 0;

    std::atomic<bool> running{false};
    std::string log_tag; // the address text of "[%s ch:%d this:%p]" lines
    std::atomic<bool> logged_in{false};
    CSysEvent login_event{1, 0}; // manual reset
    std::array<std::string, kChannelNames> channel_names;
    // The connection state machine, made, started, stopped and replaced on the io thread.
    std::shared_ptr<session_conn> session;

    // The protection mode recorded at the device's login, read under the lock.
    int recorded_crypto_mode()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return login_info.crypto_mode;
    }

    // What the state machine reports, under the lock: logged in (the record copied, its
    // protection mode taken, flag and event set), the record alone (copied, flag and event
    // cleared: a device that is not activated yet), or closed (flag and event cleared).
    void login_status_update(login_status_kind kind, const dev_login_info* record);

    // Replaces the channel names (at most 256; the rest become empty), under the lock.
    template <class It>
    void set_channel_names(It first, It last)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t i = 0;
        for (; first != last && i < kChannelNames; ++first, ++i)
            channel_names[i] = *first;
        for (; i < kChannelNames; ++i)
            channel_names[i].clear();
    }
};

} // namespace vqnet

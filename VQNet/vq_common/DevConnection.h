// The device connection behind a handle of the network interface: so far the part that
// the blocking message socket reads (its lock, its login record with the protection mode
// recorded at login, and the user name and password given at the start).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "vq_common/dev_login_info.h"

namespace vqnet {

class DevConnection {
public:
    DevConnection() = default;
    ~DevConnection();
    DevConnection(const DevConnection&) = delete;
    DevConnection& operator=(const DevConnection&) = delete;

    std::mutex mutex;
    dev_login_info login_info;
    std::string user;
    std::string password;
    std::uint32_t crypto_mode = 0;

    // The protection mode recorded at the device's login, read under the lock.
    int recorded_crypto_mode()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return login_info.crypto_mode;
    }
};

} // namespace vqnet

// The first step of a job's own stream connection to a device (live preview, remote
// playback over the binary protocol): a socket to the address its connection logged into.
#pragma once

#include <mutex>
#include <string>

#include "vq_conn/DevConnection.h"
#include "vq_conn/VQSyncSocketWrapper.h"

namespace vqnet {

// Makes `socket` under the job's socket lock, so that a stop taking the lock either comes
// before (nothing is made) or finds the socket to close; `socket_open` says it exists.
// False when the connection is not logged in, `stopping()` is true or no socket could be
// made.
template <class Stopping>
bool open_job_socket(DevConnection& conn, std::mutex& socket_mutex, VQSyncSocketWrapper& socket, bool& socket_open,
                     const std::string& name, Stopping stopping)
{
    const std::string address = conn.device_address();
    const int port = conn.device_port() & 0xFFFF;
    std::lock_guard<std::mutex> lock(socket_mutex);
    if (!conn.logged_in || stopping())
        return false;
    if (!socket.Socket(address.c_str(), port, name.c_str(), true))
        return false;
    socket_open = true;
    return true;
}

} // namespace vqnet

// The first steps of a job's own connection to a device (live preview, remote playback,
// talk, alarms, upgrade over the binary protocol): a socket to the address its connection
// logged into, and the one request that opens the job's exchange.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>

#include "vq_conn/DevConnection.h"
#include "vq_job/VQSyncSocketWrapper.h"
#include "vq_job/dev_job_common.h"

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

// How a job's opening request goes out: the socket's time-outs while it is exchanged, an
// optional receive buffer, the connect limit, whether the login is tested once more after
// the connect, and the prefix of a connection through our own peer-to-peer agent.
struct job_request_settings {
    unsigned send_seconds = 0;
    unsigned receive_seconds = 0;
    unsigned connect_ms = 0;
    int receive_buffer = 0; // 0: the system's
    bool login_check = true;
    bool own_p2p = false;
    const char* label = nullptr;
    // The job's running flag (null: none), looked at before the connect and before the
    // request goes out. A stop also shuts the socket down (before the connect too: the
    // socket then cannot send), but it clears the flag first; the looks keep a worker that
    // runs in between from connecting or sending to a device that would stay silent.
    const std::atomic<bool>* running = nullptr;
    // Called after the connect, before the look that precedes the request (null: none):
    // where tests hold a job while its stop clears the flag.
    void (*connected)() = nullptr;
};

// On a socket made by open_job_socket: sets its time-outs, connects, sends the request
// (login negotiation allowed) and receives the reply; false at once when the job's
// running flag is found clear. True when the reply carries the request's main code, sub
// code and sequence number; `encrypted`, when given, tells whether the reply came sealed.
// The result in the reply is the caller's to judge.
inline bool exchange_job_request(DevConnection& conn, VQSyncSocketWrapper& socket, const MsgHeadWrap& head,
                                 const void* body, MsgBuf& reply, const job_request_settings& s,
                                 bool* encrypted = nullptr)
{
    const auto running = [&s] { return !s.running || s.running->load(); };
    const auto connected = [&s] {
        if (s.connected)
            s.connected();
        return true;
    };
    return set_socket_timeout(socket.sock(), SO_SNDTIMEO, s.send_seconds) &&
           set_socket_timeout(socket.sock(), SO_RCVTIMEO, s.receive_seconds) &&
           (s.receive_buffer == 0 || socket.SetSockOpt(SO_RCVBUF, &s.receive_buffer, SOL_SOCKET)) && running() &&
           socket.ConnectTimeout(s.connect_ms) && (!s.login_check || conn.login_event.WaitEvent(0) == 1) &&
           connected() && running() && socket.SendAndRecvMsg(head, body, reply, true, s.own_p2p, s.label, encrypted) &&
           reply.head.main == head.main && reply.head.sub == head.sub && reply.head.seq == head.seq;
}

} // namespace vqnet

// What the session front end and a local connection need of a path manager: the relay
// manager (one attempt carrying one connection) and the punch manager (one attempt
// carrying many connections, one channel each). The managers implement these; tests put
// stand-ins in their place. Every call is made on the session's io thread.
#pragma once

#include <cstdint>
#include <string>

#include "v1/session/local_connection.h"

namespace vq_p2p_v1 {

class client_base;

class turn_path {
public:
    virtual ~turn_path() = default;
    // The object whose address the manager's reports carry (notify_status_info::mng).
    virtual const client_base* reporter() const = 0;
    // start(msg, 0) and stop_post(msg, true) of the manager.
    virtual void start_path(const char* msg) = 0;
    virtual void stop_path(const char* msg) = 0;
    virtual void start_business(const char* msg, const task_info& task) = 0;
    virtual void send_frame(buffer_queue&& frames) = 0;
    virtual void send_end(std::uint32_t ptcp_id, const std::string& uuid) = 0;
    // The switch id of the relayed stream ("" before the relay is known).
    virtual std::string get_uuid() const = 0;
    // The chosen relay's TCP ports, for log lines (0 before one is chosen).
    virtual void path_ports(std::uint16_t& local_port, std::uint16_t& remote_port) const = 0;
};

class stun_path {
public:
    virtual ~stun_path() = default;
    virtual const client_base* reporter() const = 0;
    virtual void start_path(const char* msg) = 0;
    virtual void stop_path(const char* msg) = 0;
    // `uuid` not null: the channel moves the relayed stream of that switch id.
    virtual void start_business(const char* msg, const task_info& task, const char* uuid) = 0;
    virtual void stop_channel(const char* msg, std::uint64_t conn_id) = 0;
    virtual void send_frame(buffer_queue&& frames, std::uint64_t conn_id) = 0;
    virtual void stop_cache_msg(std::uint64_t conn_id) = 0;
    virtual bool can_add_stream() const = 0;
    virtual void add_stream_count(std::uint32_t id, const char* msg) = 0;
    virtual void del_stream_count(std::uint32_t id, const char* msg) = 0;
    virtual void path_ports(std::uint16_t& local_port, std::uint16_t& peer_port) const = 0;
};

} // namespace vq_p2p_v1

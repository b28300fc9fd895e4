// The first generation's top-level session as every path, manager and region sees it.
// The one implementation (the top-level session of a device) is made and owned through
// shared pointers of its own type, so the destructor is not virtual; it is protected so
// that nothing deletes a session through this interface.
#pragma once

#include <cstdint>
#include <memory>

#include "v0/session/map_info.h"
#include "vq_p2p_error_code.h"

struct _VQ_P2P_STATUS_;

namespace vq_p2p {

class p2p_session_base : public std::enable_shared_from_this<p2p_session_base> {
public:
    virtual int init(const char* json) = 0;
    virtual int uninit(const char* json) = 0;
    virtual int start_connect(const char* json) = 0;
    virtual int stop_connect(const char* json) = 0;
    virtual int start_port_mapping(const char* json) = 0;
    virtual int stop_port_mapping(const char* json) = 0;
    virtual int status(_VQ_P2P_STATUS_* out) = 0;
    // Thread-safe reports; `origin` is a caller_code.
    virtual void connect_notify(vq_p2p_error_code code, unsigned int origin, map_info&& info) = 0;
    virtual void local_server_notify(vq_p2p_error_code code, unsigned int origin) = 0;
    virtual void map_notify(vq_p2p_error_code code, unsigned int origin, map_info&& info) = 0;

    // This session's number: with the device id it keys the session's requests in the
    // IoT and multicast managers.
    std::uint32_t session_number() const { return session_number_; }

protected:
    // Takes the next number of the process-wide counter (the first session gets 1).
    p2p_session_base();
    ~p2p_session_base() = default;
    p2p_session_base(const p2p_session_base&) = delete;
    p2p_session_base& operator=(const p2p_session_base&) = delete;

    const std::uint32_t session_number_;
};

} // namespace vq_p2p

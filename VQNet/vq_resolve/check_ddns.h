// Resolves a DDNS name by fetching "/" from it: the connected address on 200, the
// redirect's address otherwise.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "vq_resolve/probe_owner.h"
#include "vq_resolve/session_simple.h"

namespace vqnet {

class session_simple_http;

class check_ddns : public simple_session_owner, public std::enable_shared_from_this<check_ddns> {
public:
    check_ddns(probe_owner* owner, vq::io_context& io);
    ~check_ddns() override;

    void start(const std::string& host, unsigned port, const char* target, unsigned device_port);
    void stop();

    void handle_simple_session_result(const simple_session_result& result) override;

    std::chrono::steady_clock::duration step_timeout = std::chrono::seconds(15);

private:
    probe_owner* m_owner;
    vq::io_context& m_io;
    bool m_stopped = false;
    unsigned m_devicePort = 0;
    std::shared_ptr<session_simple_http> m_http;
};

} // namespace vqnet

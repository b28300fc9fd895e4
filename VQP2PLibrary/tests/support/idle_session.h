// The top-level session as the paths and managers under test report to it: every call
// succeeds and does nothing, every report is dropped. A test's double derives from it and
// overrides the reports it records.
#pragma once

#include "v0/session/p2p_session_base.h"

namespace p2ptest {

class IdleSession : public vq_p2p::p2p_session_base {
public:
    int init(const char*) override { return 0; }
    int uninit(const char*) override { return 0; }
    int start_connect(const char*) override { return 0; }
    int stop_connect(const char*) override { return 0; }
    int start_port_mapping(const char*) override { return 0; }
    int stop_port_mapping(const char*) override { return 0; }
    int status(_VQ_P2P_STATUS_*) override { return 0; }
    void connect_notify(vq_p2p_error_code, unsigned int, vq_p2p::map_info&&) override {}
    void local_server_notify(vq_p2p_error_code, unsigned int) override {}
    void map_notify(vq_p2p_error_code, unsigned int, vq_p2p::map_info&&) override {}
};

} // namespace p2ptest

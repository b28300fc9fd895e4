// The library as the C interface's fuzz targets need it: both generations' io threads
// running and the started state set, once per process, with no log files and no router
// (the calls that would reach a rendezvous service end at once with -23 or -6).
#pragma once

#include <thread>

#include "agent/library_state.h"
#include "v0/common/io_service_pool.h"
#include "v1/common/io_context_pool.h"

inline void start_agent_fuzz_library()
{
    static const bool started = [] {
        vq_p2p::io_service_pool::instance(1).start();
        vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().start();
        vq_p2p_agent::set_library_started(true);
        return true;
    }();
    (void)started;
}

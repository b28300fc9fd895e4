// Who listens for the path-mode changes of a device reached through the peer-to-peer
// agent: the HTTP API login connection itself, and the jobs that fetch stream keys.
#pragma once

#include <string>

#include "vq_conn/conn_media_owner.h"

namespace vqnet {

// The key-fetch job's side of a listener: it hears of each change of the path mode.
class GetPrivateKey {
public:
    virtual ~GetPrivateKey() = default;
    virtual void notify_p2p_mode(void* job, class_info kind, int mode, const std::string& region_list,
                                 const std::string& current_region) = 0;
};

} // namespace vqnet

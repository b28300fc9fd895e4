// The abstract root of the first generation's socket clients: the texts shown in their
// log lines and the three operations every client offers.
#pragma once

#include <cstdint>
#include <string>

namespace vq_p2p {

class base_client {
public:
    virtual ~base_client() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void stop_sync() = 0;

    // The device or session id shown in log lines, and the 8-character module tag.
    std::string id_ = "empty             ";
    std::string type_ = "empty   ";
    // Position given by the relay client manager to each of its relay sessions.
    std::uint32_t index = 0;
};

// The abstract root of the first generation's servers.
class base_server {
public:
    virtual ~base_server() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void stop_sync() = 0;

    std::string id_ = "empty ";
    std::string type_ = "empty ";
};

} // namespace vq_p2p

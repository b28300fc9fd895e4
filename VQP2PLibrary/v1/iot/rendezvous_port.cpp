/*
 * Holds the registered manager and the link factory in two process-wide slots behind one mutex.
 * Getters hand out copies, so a caller can use what it got without the lock, even after the slot
 * has been replaced.
 */
#include "v1/iot/rendezvous_port.h"

#include <mutex>

#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

std::mutex& registry_mutex()
{
    static std::mutex s_mutex;
    return s_mutex;
}

std::shared_ptr<rendezvous_port>& port_slot()
{
    static std::shared_ptr<rendezvous_port> s_port;
    return s_port;
}

iot_link_factory& factory_slot()
{
    static iot_link_factory s_factory;
    return s_factory;
}

} // namespace

int rendezvous_port::handle_session_iot_net_status(const std::string&, const iot_link*, client_status)
{
    return vq_p2p_app_stopped;
}

int rendezvous_port::handle_session_iot_msg(const std::string&, const iot_link*, const net_head&)
{
    return vq_p2p_app_stopped;
}

void set_rendezvous_port(std::shared_ptr<rendezvous_port> port)
{
    std::lock_guard<std::mutex> lock(registry_mutex());
    // If the slot held the last reference, the old port is destroyed here with the mutex held, so
    // its destructor must not call these functions: the mutex is not recursive.
    port_slot() = std::move(port);
}

std::shared_ptr<rendezvous_port> get_rendezvous_port()
{
    std::lock_guard<std::mutex> lock(registry_mutex());
    return port_slot();
}

void set_iot_link_factory(iot_link_factory factory)
{
    std::lock_guard<std::mutex> lock(registry_mutex());
    factory_slot() = std::move(factory);
}

iot_link_factory get_iot_link_factory()
{
    std::lock_guard<std::mutex> lock(registry_mutex());
    return factory_slot();
}

} // namespace vq_p2p_v1

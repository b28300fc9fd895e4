#include "v1/iot/rendezvous_port.h"

#include <mutex>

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

void set_rendezvous_port(std::shared_ptr<rendezvous_port> port)
{
    std::lock_guard<std::mutex> lock(registry_mutex());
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

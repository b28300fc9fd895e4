/*
 * Hands out event loops in turn and starts or stops them together. The loops are built with the
 * pool but run only after start. The list stays fixed after construction, so the mutex guards just
 * the turn index.
 */
#include "v0/common/io_service_pool.h"

#include <algorithm>

namespace vq_p2p {

io_service_pool& io_service_pool::instance(std::size_t)
{
    static io_service_pool g_io_service_pool(1);
    return g_io_service_pool;
}

io_service_pool::io_service_pool(std::size_t count)
{
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i)
        services_.push_back(std::make_shared<io_service>());
}

io_service& io_service_pool::get_io_service()
{
    std::lock_guard<std::mutex> lock(mutex_);
    io_service& service = *services_[next_];
    // With three loops the index would go 0, 1, 2, 0; with one it stays 0.
    next_ = (next_ + 1) % services_.size();
    return service;
}

bool io_service_pool::running_in_this_thread() const
{
    for (const auto& service : services_)
        if (service->running_in_this_thread())
            return true;
    return false;
}

int io_service_pool::start()
{
    int result = 0;
    // A refusal does not end the pass: the remaining loops are still started.
    for (const auto& service : services_)
        if (service->start() != 0)
            result = -1;
    return result;
}

int io_service_pool::stop()
{
    int result = 0;
    for (const auto& service : services_)
        if (service->stop() != 0)
            result = -1;
    return result;
}

} // namespace vq_p2p

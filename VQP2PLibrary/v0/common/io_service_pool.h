// The first generation's process-wide pool: exactly one io_service, whatever count is
// asked for, so every first-generation object runs on one io thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "v0/common/io_service.h"

namespace vq_p2p {

class io_service_pool {
public:
    // The pool, built on the first call; the count does not change its size.
    static io_service_pool& instance(std::size_t count = 1);

    // Builds max(count, 1) io_services, not yet started.
    explicit io_service_pool(std::size_t count);

    // The next io_service in turn (with one, always the same).
    io_service& get_io_service();
    std::size_t size() const { return services_.size(); }
    // True on the thread of one of the pool's io_services.
    bool running_in_this_thread() const;

    // Starts (stops) every io_service; 0, or -1 when one of them refused.
    int start();
    int stop();

private:
    std::vector<std::shared_ptr<io_service>> services_;
    std::size_t next_ = 0;
    std::mutex mutex_;
};

} // namespace vq_p2p

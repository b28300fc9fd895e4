// The second generation's event loop with its thread; sync_post logs its begin and end
// with the caller's function and line.
#pragma once

#include <functional>

#include "core/common/event_loop.h"

namespace vq_p2p_v1 {

class io_context : public vq_p2p::event_loop {
public:
    io_context() = default;
    ~io_context() override;

    using event_loop::sync_post;
    // The blocking hand-off, logged as "<sync_post> begin/end, fun:<fun>, line:<line>".
    int sync_post(const std::function<void()>& task, const char* fun, int line);

protected:
    void report_exception(const char* what) override;
};

} // namespace vq_p2p_v1

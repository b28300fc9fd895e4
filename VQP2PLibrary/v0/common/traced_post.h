// Posting a task to an io thread under the watchdog's eye: when the task runs it is
// entered in the watchdog's table under a fresh trace id, and removed when it ends (also
// when it throws). The task holds a shared pointer to its object, so the object lives
// until the task has run. A task that never runs is never entered.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "v0/common/timeout_log.h"

namespace vq_p2p {

// One process-wide counter, so two running tasks never share a table entry.
int next_trace_id();

class trace_scope {
public:
    trace_scope(const char* task_name, int line, const void* object)
        : id_(next_trace_id()), name_(task_name), line_(line), object_(object)
    {
        timeout_log::instance().add(id_, name_, line_, object_);
    }
    ~trace_scope() { timeout_log::instance().remove(id_, name_, line_, object_); }
    trace_scope(const trace_scope&) = delete;
    trace_scope& operator=(const trace_scope&) = delete;

private:
    int id_;
    const char* name_;
    int line_;
    const void* object_;
};

// `loop` is an event loop (an io_service, an io_context), whose post drops a task left
// queued by a stop that gave up its drain; `task_name` must outlive the task (a string
// literal).
template <class Loop, class Object, class Task>
void post_traced(Loop& loop, const char* task_name, int line, std::shared_ptr<Object> self, Task&& task)
{
    loop.post([self = std::move(self), task_name, line, task = std::forward<Task>(task)]() mutable {
        trace_scope scope(task_name, line, self.get());
        task();
    });
}

} // namespace vq_p2p

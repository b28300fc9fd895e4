/*
 * Adds logging to the shared event loop, around blocking hand-offs and for exceptions thrown by
 * handlers.
 */
#include "v1/common/io_context.h"

#include "v1/common/log.h"

namespace vq_p2p_v1 {

io_context::~io_context()
{
    // Stopping here, while this class's part still exists, lets a late handler exception reach
    // this report_exception; during the base destructor the override no longer applies.
    stop();
}

int io_context::sync_post(const std::function<void()>& task, const char* fun, int line)
{
    // On the loop's own thread there is no other thread to wait for, so no begin and end lines are
    // written.
    if (running_in_this_thread())
        return event_loop::sync_post(task);
    log::instance().write(kModuleNone, spdlog::level::info, "[this:{}] <sync_post> begin, fun:{}, line:{}",
                          static_cast<const void*>(this), fun ? fun : "", line);
    const int ret = event_loop::sync_post(task);
    log::instance().write(kModuleNone, spdlog::level::info, "[this:{}] <sync_post> end, fun:{}, line:{}",
                          static_cast<const void*>(this), fun ? fun : "", line);
    return ret;
}

void io_context::report_exception(const char* what)
{
    log::instance().write(kModuleNone, spdlog::level::err, "[this:{}] io_context handler exception:{}",
                          static_cast<const void*>(this), what);
}

} // namespace vq_p2p_v1

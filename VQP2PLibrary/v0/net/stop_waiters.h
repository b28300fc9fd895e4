// The callers waiting in a blocking stop of one socket client or server. Each caller has
// its own ticket, so any number of threads may wait for the same stop; the stop signals
// them all when it finishes. A wait also ends when the object's io thread is no longer
// running, since a task discarded with the loop would never signal.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/event_loop.h"

namespace vq_p2p {

class stop_waiters {
public:
    struct ticket {
        bool done = false;
    };

    std::shared_ptr<ticket> make_ticket() { return std::make_shared<ticket>(); }

    // Io thread: the ticket's owner waits for the stop now in progress (or about to finish).
    void enlist(const std::shared_ptr<ticket>& t);

    // Io thread, at the end of a stop: signals every enlisted ticket; false when none was.
    bool signal_all();

    // Caller's thread: true once the ticket is signalled, false when the loop stopped
    // running first.
    bool wait(const std::shared_ptr<ticket>& t, const event_loop& loop);

private:
    std::mutex mutex_;
    std::condition_variable signalled_;
    std::vector<std::shared_ptr<ticket>> tickets_;
};

} // namespace vq_p2p

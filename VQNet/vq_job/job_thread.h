// The threads of the device jobs. A job's messages and data come on its worker threads
// (task threads of the play library's pool), and a stop waits for those threads to end:
// a stop called there would wait for the very thread it runs on, and two jobs that stop
// each other from their own messages would each wait for the other. So each worker marks
// its thread while it runs, and every stop that waits for a job's threads (or for the io
// thread) is refused on any marked thread and on the io thread: it returns at once,
// leaves every handle as it was, logs one line and leaves VQNET_E_STOP_REFUSED in errno
// (VQNetGetLastError). The caller stops later from a thread of its own.
#pragma once

namespace vqnet {

// Marks the calling thread as a worker of `job` while it lives (nested marks restore the
// outer one).
class job_thread_mark {
public:
    explicit job_thread_mark(const void* job);
    ~job_thread_mark();
    job_thread_mark(const job_thread_mark&) = delete;
    job_thread_mark& operator=(const job_thread_mark&) = delete;

private:
    const void* m_outer;
};

// True on a thread that runs a worker of `job` now.
bool on_job_thread(const void* job);

// Where a stop that waits for job threads or the io thread cannot run: "the io thread",
// `own` on a worker of `job` (null: "the job's own thread"), "a device job's thread" on a
// worker of another job; null anywhere else.
const char* waited_library_thread(const void* job, const char* own = nullptr);

// The refusal of such a stop: on a thread that waited_library_thread names, one line
// "<entry> refused on <thread>" in the log's module of what the user must see, errno set
// to VQNET_E_STOP_REFUSED, and true; false elsewhere.
bool stop_refused_here(const char* entry, const void* job = nullptr, const char* own = nullptr);

} // namespace vqnet

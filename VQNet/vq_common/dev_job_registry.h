// The jobs that work for one device connection. A job joins with its stop step when it
// starts and leaves when it stops; stopping the connection stops every job still on it
// first. Each entry runs its stop step once, whoever asks first, and a job stopped by its
// connection afterwards only frees itself: its entry no longer points at the registry.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vqnet {

class dev_job_registry;

class dev_job_entry {
public:
    explicit dev_job_entry(std::function<void()> stop_step) : m_stop(std::move(stop_step)) {}

    // Runs the stop step unless it ran already, then leaves the registry (if still on it).
    // A second caller waits until the first has finished the step.
    void stop();
    // Reads the flag without the entry's lock, so that a caller holding a lock of its own
    // job (one the stop step takes too) may ask while a stop runs on another thread.
    bool stopped() const { return m_stopped.load(); }

private:
    friend class dev_job_registry;
    std::mutex m_mutex;
    std::atomic<bool> m_stopped{false}; // set under m_mutex, before the stop step runs
    std::function<void()> m_stop;
    dev_job_registry* m_registry = nullptr;
};

class dev_job_registry {
public:
    dev_job_registry() = default;
    ~dev_job_registry() { stop_all(); }
    dev_job_registry(const dev_job_registry&) = delete;
    dev_job_registry& operator=(const dev_job_registry&) = delete;

    // A new entry on the registry; the job keeps it and calls its stop.
    std::shared_ptr<dev_job_entry> join(std::function<void()> stop_step);
    // Stops every job still joined, each once, and detaches them.
    void stop_all();
    std::size_t size();

private:
    friend class dev_job_entry;
    void remove(const dev_job_entry* entry);

    std::mutex m_mutex;
    std::vector<std::shared_ptr<dev_job_entry>> m_entries;
};

} // namespace vqnet

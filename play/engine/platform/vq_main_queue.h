// The library's main queue: one serial thread that runs posted work in order, redraws
// views that were exposed or resized and services the library's X connection. New
// pictures are drawn by the threads that hand them over, each under its view's own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace vqplat {

// What the engine needs of a main queue; tests may hand the engine another one.
class Queue {
public:
    virtual ~Queue() = default;
    // Runs fn later on the queue's thread, after everything posted before it.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the queue's thread and returns when it has run; runs it inline when
    // called on that thread already. False when the queue could not run it.
    virtual bool post_and_wait(std::function<void()> fn) = 0;
    virtual bool is_current() const = 0;
    // Asks for a redraw of the view named by key. While one is pending for that key,
    // further requests collapse into it.
    virtual void post_redraw(const void* key, std::function<void()> fn) = 0;
    // Drops a pending redraw of the key and, off the queue's thread, waits until a redraw
    // of it that is running has finished. Call before destroying what the redraw uses.
    virtual void cancel_redraw(const void* key) = 0;
};

class MainQueue final : public Queue {
public:
    MainQueue() = default;
    ~MainQueue() override;
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    void post(std::function<void()> fn) override;
    bool post_and_wait(std::function<void()> fn) override;
    bool is_current() const override;
    void post_redraw(const void* key, std::function<void()> fn) override;
    void cancel_redraw(const void* key) override;

    // A file descriptor watched by the queue thread; on_readable runs on it when the fd is
    // readable and after every batch of work (Xlib may have queued events meanwhile). One
    // source at a time; an empty function removes it.
    void set_io_source(int fd, std::function<void()> on_readable);

    // Runs what is queued, then ends the thread. A later post starts it again.
    void shutdown();
    bool running() const;

private:
    struct Item {
        std::function<void()> fn;
        const void* redraw_key = nullptr;
    };
    void start_locked();
    void wake();
    void run();
    bool run_batch();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Item> m_items;
    std::set<const void*> m_pending_redraws;
    const void* m_running_redraw = nullptr;
    std::thread m_thread;
    std::thread::id m_thread_id;
    bool m_stopping = false;
    bool m_exited = false; // the thread left its loop and waits to be joined
    int m_wake_fd = -1;
    int m_io_fd = -1;
    std::function<void()> m_io_fn;
};

// The process-wide main queue, started on first use.
MainQueue& main_queue();

} // namespace vqplat

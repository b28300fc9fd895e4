#include "platform/vq_main_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <future>

namespace vqplat {

namespace {
// The queue thread also wakes this often to look for X events that another thread's Xlib
// call read into the queue without the socket becoming readable again.
constexpr int kIdlePollMs = 50;
} // namespace

MainQueue::~MainQueue()
{
    shutdown();
    if (m_wake_fd >= 0)
        ::close(m_wake_fd);
}

void MainQueue::start_locked()
{
    if (m_thread.joinable()) {
        if (!m_exited)
            return;
        m_thread.join(); // it has left its loop already
    }
    m_exited = false;
    if (m_wake_fd < 0)
        m_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
    m_thread_id = m_thread.get_id();
}

void MainQueue::wake()
{
    m_cv.notify_all();
    if (m_wake_fd >= 0) {
        const uint64_t one = 1;
        ssize_t n = ::write(m_wake_fd, &one, sizeof one);
        (void)n;
    }
}

void MainQueue::post(std::function<void()> fn)
{
    if (!fn)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    start_locked();
    m_items.push_back(Item{std::move(fn), nullptr});
    wake();
}

bool MainQueue::post_and_wait(std::function<void()> fn)
{
    if (!fn)
        return false;
    if (is_current()) {
        fn();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    finished.wait();
    return true;
}

bool MainQueue::is_current() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread.joinable() && !m_exited && std::this_thread::get_id() == m_thread_id;
}

void MainQueue::post_redraw(const void* key, std::function<void()> fn)
{
    if (!fn)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pending_redraws.insert(key).second)
        return;
    start_locked();
    m_items.push_back(Item{std::move(fn), key});
    wake();
}

void MainQueue::cancel_redraw(const void* key)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_pending_redraws.erase(key)) {
        for (auto it = m_items.begin(); it != m_items.end(); ++it) {
            if (it->redraw_key == key) {
                m_items.erase(it);
                break;
            }
        }
    }
    if (m_thread.joinable() && std::this_thread::get_id() == m_thread_id)
        return;
    m_cv.wait(lock, [&] { return m_running_redraw != key; });
}

void MainQueue::set_io_source(int fd, std::function<void()> on_readable)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_io_fd = on_readable ? fd : -1;
    m_io_fn = std::move(on_readable);
    if (m_io_fn)
        start_locked();
    wake();
}

void MainQueue::shutdown()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_thread.joinable()) {
        if (std::this_thread::get_id() == m_thread_id) {
            // Cannot join itself: the loop ends after this batch, and whoever starts
            // the queue next joins the finished thread.
            m_stopping = true;
            wake();
            return;
        }
        m_stopping = true;
        wake();
        m_cv.wait(lock, [&] { return m_exited || !m_stopping; });
        if (m_exited) {
            m_thread.join();
            m_thread_id = std::thread::id();
        }
    }
}

bool MainQueue::running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread.joinable() && !m_exited;
}

// Runs everything queued at the moment; true when the queue should stop.
bool MainQueue::run_batch()
{
    std::deque<Item> batch;
    std::function<void()> io_fn;
    bool stopping;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        batch.swap(m_items);
        io_fn = m_io_fn;
        stopping = m_stopping;
    }
    for (Item& item : batch) {
        if (item.redraw_key) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Cancelled after the batch was taken.
            if (!m_pending_redraws.erase(item.redraw_key))
                continue;
            m_running_redraw = item.redraw_key;
        }
        item.fn();
        if (item.redraw_key) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running_redraw = nullptr;
            m_cv.notify_all();
        }
    }
    if (io_fn)
        io_fn();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (stopping && m_stopping && m_items.empty()) {
        m_exited = true;
        m_cv.notify_all();
        return true;
    }
    return false;
}

void MainQueue::run()
{
    for (;;) {
        if (run_batch())
            break;
        int io_fd;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_items.empty() || m_stopping)
                continue; // a stop waits for the next batch to find the queue empty
            io_fd = m_io_fd;
        }
        pollfd fds[2] = {{m_wake_fd, POLLIN, 0}, {io_fd, POLLIN, 0}};
        const int count = io_fd >= 0 ? 2 : 1;
        // Idle wake-ups only to look for X events already read into Xlib's queue, or when
        // there is no eventfd to wake the thread.
        ::poll(fds, count, io_fd >= 0 || m_wake_fd < 0 ? kIdlePollMs : -1);
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            ssize_t n = ::read(m_wake_fd, &value, sizeof value);
            (void)n;
        }
    }
}

MainQueue& main_queue()
{
    static MainQueue* queue = new MainQueue(); // lives to the end of the process
    return *queue;
}

} // namespace vqplat

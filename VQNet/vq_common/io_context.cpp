#include "vq_common/io_context.h"

#include <exception>
#include <system_error>

#include "vq_common/vq_net_log.h"

namespace vq {

io_context::stop_hook_id io_context::add_stop_hook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const stop_hook_id id = m_nextHook++;
    m_hooks.emplace(id, std::move(hook));
    return id;
}

void io_context::remove_stop_hook(stop_hook_id id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hooks.erase(id);
}

void io_context::run_stop_hooks()
{
    std::map<stop_hook_id, std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hooks.swap(m_hooks);
    }
    for (auto& entry : hooks)
        entry.second();
}

void io_context::open_calls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accepting = true;
}

void io_context::close_calls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accepting = false;
}

void io_context::abandon_calls()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_generation;
    }
    m_cv.notify_all();
}

std::shared_ptr<io_context::call_state> io_context::begin_sync_call()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_accepting)
        return nullptr;
    return std::make_shared<call_state>(m_generation);
}

bool io_context::may_run(const std::shared_ptr<call_state>& state)
{
    // A call left by a released io thread never runs later: its caller has gone.
    std::lock_guard<std::mutex> lock(m_mutex);
    return !state->abandoned && state->generation == m_generation;
}

void io_context::finish(const std::shared_ptr<call_state>& state, bool ok)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        state->done = true;
        state->ok = ok;
    }
    m_cv.notify_all();
}

bool io_context::wait(const std::shared_ptr<call_state>& state)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return state->done || state->generation != m_generation; });
    if (!state->done) {
        state->abandoned = true;
        return false;
    }
    return state->ok;
}

io_context_pool_base::~io_context_pool_base()
{
    stop();
}

bool io_context_pool_base::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable())
        return true;
    m_ctx.native().restart();
    m_work.emplace(m_ctx.native().get_executor());
    try {
        m_thread = std::thread([this] { run_loop(); });
    } catch (const std::system_error& e) {
        m_work.reset();
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "io thread not started: %s\n", e.what());
        return false;
    }
    m_ctx.open_calls();
    return true;
}

void io_context_pool_base::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable())
        return;
    m_ctx.sync_call([this] { m_ctx.run_stop_hooks(); });
    m_ctx.close_calls();
    // Queued behind every handler that is ready now (cancelled operations included), so
    // those still run; whatever is still pending after them does not hold the release.
    // Posted while the work guard still holds the loop, so that it is the one that ends
    // the loop and never stays queued for the next start.
    boost::asio::post(m_ctx.native(), [this] { m_ctx.native().stop(); });
    m_work.reset();
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach(); // released from a handler: the loop ends when it returns
    else
        m_thread.join();
    m_ctx.abandon_calls();
}

bool io_context_pool_base::running()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread.joinable();
}

void io_context_pool_base::run_loop()
{
    for (;;) {
        try {
            m_ctx.native().run();
            return;
        } catch (const std::exception& e) {
            vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "io thread: a handler failed: %s\n", e.what());
        } catch (...) {
            vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "io thread: a handler failed\n");
        }
    }
}

} // namespace vq

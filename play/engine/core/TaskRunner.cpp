/*
 * Picks the process-wide task runner: an atomic pointer holds the installed one, and null there
 * stands for the pool runner, which is built on first use.
 */
#include "core/TaskRunner.h"

#include <atomic>

namespace vq {

namespace {

PoolTaskRunner& Pool()
{
    static PoolTaskRunner runner;
    return runner;
}

std::atomic<ITaskRunner*> g_runner{nullptr};

} // namespace

ITaskRunner& DefaultTaskRunner()
{
    ITaskRunner* runner = g_runner.load(std::memory_order_acquire);
    return runner ? *runner : Pool();
}

ITaskRunner* SetDefaultTaskRunner(ITaskRunner* runner)
{
    ITaskRunner* previous = g_runner.exchange(runner, std::memory_order_acq_rel);
    return previous ? previous : &Pool();
}

} // namespace vq

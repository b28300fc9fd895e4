// Where the engine runs its tasks. The process-wide default is the worker pool
// (jw_task_add); tests install runners that fail or that record what was posted.
#pragma once

#include "jw_task.h"

namespace vq {

class ITaskRunner {
public:
    virtual ~ITaskRunner() = default;
    // 0 when the task will run, -1 when it will not (the caller keeps `arg`).
    virtual int Post(jw_task_proc_t callback, void* arg) = 0;
};

class PoolTaskRunner final : public ITaskRunner {
public:
    int Post(jw_task_proc_t callback, void* arg) override { return jw_task_add(callback, arg); }
};

// The process-wide runner: the worker pool unless one was installed.
ITaskRunner& DefaultTaskRunner();
// Installs `runner` (null restores the pool) and returns the previous one.
ITaskRunner* SetDefaultTaskRunner(ITaskRunner* runner);

} // namespace vq

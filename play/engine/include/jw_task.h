/*
 * The process-wide worker pool: jw_task_add runs one callback with one argument on a
 * pooled, detached worker thread. There is no queue: a call either hands its task to
 * the most recently idled worker or starts a new thread; a worker left without a task
 * for 30 seconds ends. The network library's blocking jobs share this pool.
 * This header compiles as C and as C++.
 */
#ifndef VQ_JW_TASK_H
#define VQ_JW_TASK_H

#include <stdint.h>

#include "VQPlayExport.h"

VQPLAY_EXTERN_C_BEGIN

/* A task: what it returns is ignored. */
typedef intptr_t (*jw_task_proc_t)(void* arg);

/* 0 when the task was handed to a worker or a new worker was started; -1 when neither
 * was possible: the callback is not run and the caller keeps ownership of `arg`. */
VQPLAY_API int jw_task_add(jw_task_proc_t callback, void* arg);

VQPLAY_EXTERN_C_END

#endif

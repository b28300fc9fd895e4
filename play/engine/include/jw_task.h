/*
 * The process-wide worker pool: jw_task_add runs one callback with one argument on a
 * pooled, detached worker thread. There is no queue: a call either hands its task to
 * the most recently idled worker or starts a new thread; a worker left without a task
 * for 30 seconds ends. The network library's blocking jobs share this pool.
 * Threads: each task runs alone on its worker, with a 2 MiB stack, and may block for as
 * long as it needs (a busy worker is never given a second task; the count of workers has
 * no bound). Workers are detached: nothing waits for a task at exit, so an owner that
 * must know its task ended waits for a signal the task gives.
 * This header compiles as C and as C++.
 */
#ifndef VQ_JW_TASK_H
#define VQ_JW_TASK_H

#include <stdint.h>

#include "VQPlayExport.h"

VQPLAY_EXTERN_C_BEGIN

/* A task: what it returns is ignored. */
typedef intptr_t (*jw_task_proc_t)(void* arg);

/* Never waits for the task: 0 when it was handed to a worker or a new worker was
 * started; -1 when neither was possible (a null callback, no memory, no thread): the
 * callback is not run and the caller keeps ownership of `arg`. */
VQPLAY_API int jw_task_add(jw_task_proc_t callback, void* arg);

VQPLAY_EXTERN_C_END

#endif

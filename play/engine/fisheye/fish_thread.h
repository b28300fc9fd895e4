// Thread helpers of the fisheye engine (POSIX threads).
#pragma once

#include <pthread.h>

namespace FishEye {

using ThreadFunc = void* (*)(void*);

// A joinable thread; a priority above 0 asks for round-robin scheduling with that priority,
// which needs the right to raise priorities. 0 on success, -1 on failure.
int CreateThread(ThreadFunc func, void* arg, pthread_t* thread, int priority);
// A detached thread at normal priority; prints "-----------CreateNormalThread failed." on
// failure. 0 or -1.
int CreateNormalThread(ThreadFunc func, void* arg);
// Joins a thread made by CreateThread. 0 or -1.
int WaitExitThread(pthread_t thread);

}  // namespace FishEye

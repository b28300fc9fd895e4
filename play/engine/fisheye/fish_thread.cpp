/*
 * Wraps POSIX thread creation so that attributes are initialised, used and destroyed within one
 * call and failures come back as -1.
 */
#include "fisheye/fish_thread.h"

#include <sched.h>

#include <cstdio>

namespace FishEye {

int CreateThread(ThreadFunc func, void* arg, pthread_t* thread, int priority) {
  if (func == nullptr || thread == nullptr) return -1;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  bool ok = true;
  if (priority > 0) {
    sched_param param{};
    param.sched_priority = priority;
    // Without PTHREAD_EXPLICIT_SCHED the new thread would inherit its creator's scheduling and
    // ignore the two settings that follow.
    ok = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
         pthread_attr_setschedpolicy(&attr, SCHED_RR) == 0 &&
         pthread_attr_setschedparam(&attr, &param) == 0;
  }
  if (ok) ok = pthread_create(thread, &attr, func, arg) == 0;
  pthread_attr_destroy(&attr);
  return ok ? 0 : -1;
}

int CreateNormalThread(ThreadFunc func, void* arg) {
  pthread_t thread;
  pthread_attr_t attr;
  bool ok = func != nullptr && pthread_attr_init(&attr) == 0;
  if (ok) {
    // Detached, so the system reclaims the thread when it ends and the local id can be dropped.
    ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
         pthread_create(&thread, &attr, func, arg) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!ok) {
    std::printf("-----------CreateNormalThread failed.\n");
    return -1;
  }
  return 0;
}

int WaitExitThread(pthread_t thread) { return pthread_join(thread, nullptr) == 0 ? 0 : -1; }

}  // namespace FishEye

// Threads of the module's own, started with every signal blocked: a thread
// starts with the mask of the one that starts it, and signals are left to
// the calling thread, whose handler cleans up as in a run without threads.
#ifndef OSKEL_SYSIO_THREADS_H
#define OSKEL_SYSIO_THREADS_H

#include <pthread.h>

#include <cstddef>

namespace oskel {

// Starts up to `count` threads, thread i running `fn` on the i-th of the
// arguments `size` bytes apart from `args`, and stops at the first that
// cannot be started. Returns how many started; `threads` holds them.
int start_threads(pthread_t *threads, int count, void *(*fn)(void *), void *args, std::size_t size);
template <typename Arg>
int start_threads(pthread_t *threads, int count, void *(*fn)(void *), Arg *args) {
  return start_threads(threads, count, fn, args, sizeof(Arg));
}

// Waits for the `count` threads of `threads`.
void join_threads(pthread_t *threads, int count);

}  // namespace oskel

#endif

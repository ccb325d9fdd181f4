#include "sysio/threads.h"

#include "sysio/signals.h"

namespace oskel {

int start_threads(pthread_t *threads, int count, void *(*fn)(void *), void *args, std::size_t size) {
  auto *base = static_cast<unsigned char *>(args);
  signals_blocked held;
  int started = 0;
  while (started < count &&
         pthread_create(&threads[started], nullptr, fn, base + static_cast<std::size_t>(started) * size) == 0)
    ++started;
  return started;
}

void join_threads(pthread_t *threads, int count) {
  for (int i = 0; i < count; ++i) pthread_join(threads[i], nullptr);
}

}  // namespace oskel

// The worker count, and parts of one job run at once by threads of their
// own: the checksum pass and laying a result in place each give every
// worker one part.
#include <pthread.h>
#include <sched.h>

#include "sysio/process.h"
#include "userfile/plan.h"
#include "userfile/ways.h"

namespace oskel {

// ====== Worker count ======

namespace {

// Threads for the CPUs this process may use, the calling thread aside.
int default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return default_threads_max;
  const int cpus = CPU_COUNT(&set);
  return cpus < 2 ? 0 : cpus - 1 > default_threads_max ? default_threads_max : cpus - 1;
}

}  // namespace

int workers_for(const pump_layout &layout) {
  const int workers = 1 + (layout.threads < 0 ? default_threads() : layout.threads);
  return workers > workers_max ? workers_max : workers;
}

// ====== Parts run at once ======

void run_parts(void *(*fn)(void *), void *parts, std::size_t size, int count, int limit) {
  auto *base = static_cast<unsigned char *>(parts);
  const auto part = [&](int i) { return static_cast<void *>(base + static_cast<std::size_t>(i) * size); };
  pthread_t thread[workers_max];
  int started = 0;
  {
    signals_blocked held;  // the threads take no signals
    while (started + 1 < count && (limit < 0 || started < limit) &&
           pthread_create(&thread[started], nullptr, fn, part(started + 1)) == 0)
      ++started;
  }
  for (int i = started + 1; i < count; ++i) fn(part(i));
  fn(part(0));
  for (int i = 0; i < started; ++i) pthread_join(thread[i], nullptr);
}

}  // namespace oskel

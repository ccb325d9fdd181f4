// Parts of one job run at once by threads of their own: the checksum pass
// and laying a result in place each give every worker one part.
#include <pthread.h>

#include "sysio/threads.h"
#include "userfile/plan.h"
#include "userfile/ways.h"

namespace oskel {

void run_parts(void *(*fn)(void *), void *parts, std::size_t size, int count, int limit) {
  auto *base = static_cast<unsigned char *>(parts);
  const auto part = [&](int i) { return static_cast<void *>(base + static_cast<std::size_t>(i) * size); };
  // The threads that start take the parts from the second on; where fewer
  // start than asked for (run time alone tells), the calling thread does the rest.
  int wanted = count - 1;
  if (limit >= 0 && wanted > limit) wanted = limit;
  pthread_t thread[workers_max];
  const int started = wanted > 0 ? start_threads(thread, wanted, fn, part(1), size) : 0;
  for (int i = started + 1; i < count; ++i) fn(part(i));
  fn(part(0));
  join_threads(thread, started);
}

}  // namespace oskel

// Whole writes to descriptors: a short write is continued, an interrupted
// one retried, so that only a real failure (a full disk, a closed pipe)
// reaches the caller.
#include <cerrno>
#include <unistd.h>

#include "sysio/sysio.h"

namespace oskel {

int write_full(int fd, const void *buf, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (w == 0) return 1;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace oskel

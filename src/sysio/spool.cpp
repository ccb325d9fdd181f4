// Unnamed temporary files in TMPDIR, for results that cannot wait beside
// their target.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "sysio/sysio.h"
#include "sysio/cleanup.h"

namespace oskel {

int open_spool() {
  // TMPDIR is not trusted in a program that runs with raised privileges.
  const char *dir = ::secure_getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: name it, then unlink it at once,
  // with no signal in between.
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s/oskel-spool.XXXXXX", dir) >= static_cast<int>(sizeof path)) return -1;
  signals_blocked held;
  fd = ::mkostemp(path, O_CLOEXEC);
  if (fd >= 0 && ::unlink(path) != 0) {
    // A name that cannot be taken back would keep the result readable there.
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace oskel

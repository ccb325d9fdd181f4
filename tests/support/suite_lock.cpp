#include "support/suite_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace oskel_test {

// In /tmp whatever TMPDIR says: the runs that share the lock need not share
// a TMPDIR.
suite_lock::suite_lock(const std::string &what, bool exclusive)
    : fd(::open(("/tmp/oskel-tests-" + what + ".lock").c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)) {
  while (fd >= 0 && ::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
  }
}

suite_lock::~suite_lock() {
  if (fd >= 0) ::close(fd);
}

}  // namespace oskel_test

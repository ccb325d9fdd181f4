// Bytes between descriptors at the kernel's speed: pipes as large as the
// blocks that cross them, and copies out of a file that never pass through
// the process.
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "sysio/call.h"
#include "sysio/io.h"
#include "sysio/pipes.h"

namespace oskel {

namespace {

// The largest pipe an unprivileged process may ask for.
long pipe_max() {
  long max = 1024 * 1024;  // the system's default
  if (std::FILE *f = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
    long v = 0;
    if (std::fscanf(f, "%ld", &v) == 1 && v > 0) max = v;
    std::fclose(f);
  }
  return max;
}

}  // namespace

void widen_pipe(int fd, std::size_t bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now < 0 || static_cast<std::size_t>(now) >= bytes) return;
  const long max = pipe_max();
  const long want = bytes < static_cast<std::size_t>(max) ? static_cast<long>(bytes) : max;
  // A pipe the system will not enlarge (the user's share of pipe memory is
  // spent) stays as it is: only slower.
  if (want > now) (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want));
}

void await_taken(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  constexpr int tries = 40;                   // 2 ms at most
  constexpr timespec pause{0, 50 * 1000};     // between two looks
  for (int i = 0; i < tries && call_hold_point() == 0; ++i) {
    int held = 0;
    if (::ioctl(fd, FIONREAD, &held) != 0 || held == 0) return;
    (void)::nanosleep(&pause, nullptr);
  }
}

send_result send_file(int from, off_t offset, std::uint64_t n, int to) {
  bool sent = false;
  while (n > 0) {
    if (await(to, POLLOUT) != 0) return send_failed;
    const std::size_t want = n < (std::uint64_t{1} << 30) ? static_cast<std::size_t>(n) : std::size_t{1} << 30;
    const ssize_t w = ::sendfile(to, from, &offset, want);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && !sent && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) return send_refused;
    if (w <= 0) return send_failed;
    sent = true;
    n -= static_cast<std::uint64_t>(w);
  }
  return send_done;
}

}  // namespace oskel

// Whole reads and writes on descriptors: a short transfer is continued and
// an interrupted one retried, so that only a real failure (a full disk, a
// closed pipe, a read error) or the end of the input reaches the caller.
// Each transfer is also where a call's threads are held while a host's
// handler runs, and where a call the host left is ended (call.h): a pipe
// or a terminal is waited on in slices, so that one that never gets ready
// does not keep such a call from ending.
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio/call.h"
#include "sysio/io.h"

namespace oskel {

fd_holder::~fd_holder() {
  if (fd >= 0) ::close(fd);
}

namespace {

constexpr int wait_slice_ms = 100;

// True when transfers on `fd` may wait for another process (a pipe, a
// terminal, a socket): no regular file and no block device.
bool may_wait(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
}

}  // namespace

int await(int fd, short events) {
  // A descriptor not open for the transfer never becomes ready for it (the
  // read end of a pipe for writing): the transfer is left to fail at once.
  const int flags = ::fcntl(fd, F_GETFL);
  const int mode = flags & O_ACCMODE;
  if (flags >= 0 && (((events & POLLOUT) != 0 && mode == O_RDONLY) || ((events & POLLIN) != 0 && mode == O_WRONLY)))
    return 0;
  for (;;) {
    if (call_hold_point() != 0) {
      errno = ECANCELED;
      return 1;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, wait_slice_ms);
    if (n > 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;
  }
}

namespace {

// Reads until `n` bytes or the end of the input: at `offset`, or where the
// descriptor stands when `offset` is negative.
long long read_loop(int fd, void *buf, std::size_t n, off_t offset) {
  auto *p = static_cast<unsigned char *>(buf);
  std::size_t got = 0;
  const bool waits = offset < 0 && may_wait(fd);
  while (got < n) {
    if (waits ? await(fd, POLLIN) != 0 : call_hold_point() != 0) return -1;
    ssize_t r = offset < 0 ? ::read(fd, p + got, n - got) : ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long long>(got);
}

}  // namespace

long long read_full(int fd, void *buf, std::size_t n) { return read_loop(fd, buf, n, -1); }

long long pread_full(int fd, void *buf, std::size_t n, off_t offset) {
  return offset < 0 ? -1 : read_loop(fd, buf, n, offset);
}

int write_full(int fd, const void *buf, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(buf);
  const bool waits = may_wait(fd);
  while (n > 0) {
    if (waits ? await(fd, POLLOUT) != 0 : call_hold_point() != 0) return 1;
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

int pwrite_full(int fd, const void *buf, std::size_t n, off_t offset) {
  const auto *p = static_cast<const unsigned char *>(buf);
  while (n > 0) {
    if (call_hold_point() != 0) return 1;
    ssize_t w = ::pwrite(fd, p, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 1;
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return 0;
}

}  // namespace oskel

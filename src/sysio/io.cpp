// Whole reads and writes on descriptors: a short transfer is continued and
// an interrupted one retried, so that only a real failure (a full disk, a
// closed pipe, a read error) or the end of the input reaches the caller.
#include <cerrno>
#include <unistd.h>

#include "sysio/io.h"

namespace oskel {

fd_holder::~fd_holder() {
  if (fd >= 0) ::close(fd);
}

namespace {

// Reads until `n` bytes or the end of the input: at `offset`, or where the
// descriptor stands when `offset` is negative.
long long read_loop(int fd, void *buf, std::size_t n, off_t offset) {
  auto *p = static_cast<unsigned char *>(buf);
  std::size_t got = 0;
  while (got < n) {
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

int pwrite_full(int fd, const void *buf, std::size_t n, off_t offset) {
  const auto *p = static_cast<const unsigned char *>(buf);
  while (n > 0) {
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

// Plain input and output on descriptors: whole reads and writes, a wait
// for readiness that an ended call stops, and descriptors closed with their
// scope.
#ifndef OSKEL_SYSIO_IO_H
#define OSKEL_SYSIO_IO_H

#include <sys/types.h>

#include <cstddef>

namespace oskel {

// A descriptor closed when it goes out of scope.
struct fd_holder {
  int fd = -1;
  explicit fd_holder(int f) : fd(f) {}
  fd_holder(const fd_holder &) = delete;
  fd_holder &operator=(const fd_holder &) = delete;
  ~fd_holder();
};

// Reads until `n` bytes or the end of the input. Returns the count read, or
// -1 on a read error.
[[nodiscard]] long long read_full(int fd, void *buf, std::size_t n);
// Reads from `offset` until `n` bytes or the end of the file, leaving the
// descriptor's own offset where it was. Returns the count read, or -1 on a
// read error.
[[nodiscard]] long long pread_full(int fd, void *buf, std::size_t n, off_t offset);

// Writes all `n` bytes. Returns 0, or 1 on a write error.
[[nodiscard]] int write_full(int fd, const void *buf, std::size_t n);
// Writes all `n` bytes at `offset`. Returns 0, or 1 on a write error.
[[nodiscard]] int pwrite_full(int fd, const void *buf, std::size_t n, off_t offset);

// Waits until `fd` (a pipe, a terminal, a socket) is ready for `events`
// (POLLIN, POLLOUT), or has an error or hang-up to report, in slices, so
// that a call that was ended meanwhile (call.h) stops waiting. Returns 0,
// or 1 with errno ECANCELED when the call was ended.
[[nodiscard]] int await(int fd, short events);

}  // namespace oskel

#endif

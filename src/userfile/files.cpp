#include "userfile/files.h"

#include "oskel-cryptor/oskel-cryptor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace oskel {

fd_holder::~fd_holder() {
  if (fd >= 0) ::close(fd);
}

block_buffer::block_buffer(std::size_t n) : data(new (std::nothrow) std::uint8_t[n]) {
  if (data) size = n;
}

block_buffer::~block_buffer() {
  if (data) wipe(data.get(), size);
}

int open_spool() {
  // Not in a set-id run: there the caller's environment must not choose it.
  const char *dir = ::secure_getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: name it, then unlink it at once.
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s/oskel-spool.XXXXXX", dir) >= static_cast<int>(sizeof path)) return -1;
  fd = ::mkostemp(path, O_CLOEXEC);
  if (fd >= 0) ::unlink(path);
  return fd;
}

int read_key_table(int fd, const out_file &out, key_table &table) {
  if (read_full(fd, table.data(), table.size()) != static_cast<long long>(table.size())) return 1;
  return out_is_file(out, fd) ? 1 : 0;
}

int fail(const char *message) {
  error_line(message);
  return 1;
}

int copy_to(int fd, off_t offset, std::uint64_t n, out_file &out, block_buffer &buf) {
  while (n > 0) {
    std::size_t want = n < buf.size ? static_cast<std::size_t>(n) : buf.size;
    ssize_t got = ::pread(fd, buf.data.get(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 1;
    if (out_write(out, buf.data.get(), static_cast<std::size_t>(got)) != 0) return 1;
    offset += got;
    n -= static_cast<std::uint64_t>(got);
  }
  return 0;
}

}  // namespace oskel

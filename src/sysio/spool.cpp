// Unnamed temporary files for results that cannot wait beside their target,
// and the spool that holds a ciphertext until its header is known.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "sysio/io.h"
#include "sysio/process.h"
#include "sysio/secrets.h"

namespace oskel {

namespace {

// An unnamed file in `dir`, 0600; where the file system has no unnamed
// files, a name that is unlinked at once, with no signal in between.
int unnamed_in(const char *dir) {
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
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

bool in_memory(const char *dir) {
  struct statfs fs;
  return ::statfs(dir, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// Memory the system could give without swapping, in bytes; 0 when unknown.
std::uint64_t memory_available() {
  std::uint64_t kib = 0;
  if (std::FILE *f = std::fopen("/proc/meminfo", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "MemAvailable: %" SCNu64 " kB", &kib) == 1) break;
    std::fclose(f);
  }
  return kib * 1024;
}

// What a spool on the memory file system `dir` may take: its free room, and
// at most half of the memory available, so that a long input does not push
// everything else out of memory. 0 when that is too little to be worth it.
std::uint64_t memory_room(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return 0;
  std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
  const std::uint64_t half = memory_available() / 2;
  if (half < room) room = half;
  return room >= (std::uint64_t{64} << 20) ? room : 0;
}

// Moves what the spool holds to a file in /tmp, which it goes on in.
int spill(spool &s) {
  int to = unnamed_in("/tmp");
  if (to < 0) return 1;
  fd_holder moved(to);
  int copied = send_file(s.fd, 0, s.size, to);
  if (copied == 2) {
    block_buffer buf(block_size);
    copied = copy_range(s.fd, 0, to, -1, s.size, buf);
  }
  if (copied != 0) return 1;
  ::close(s.fd);
  s.fd = moved.fd;
  moved.fd = -1;
  s.room = 0;
  return 0;
}

}  // namespace

int open_spool() {
  // TMPDIR is not trusted in a program that runs with raised privileges.
  const char *dir = ::secure_getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  return unnamed_in(dir);
}

int spool_open(spool &s) {
  const char *dir = ::secure_getenv("TMPDIR");
  if ((dir == nullptr || dir[0] == '\0') && !in_memory("/tmp") && in_memory("/dev/shm")) {
    int fd = ::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      s.room = memory_room(fd);
      if (s.room > 0) {
        s.fd = fd;
        return 0;
      }
      ::close(fd);
    }
  }
  s.fd = open_spool();
  return s.fd < 0 ? 1 : 0;
}

int spool_write(spool &s, const void *buf, std::size_t n) {
  if (s.room > 0 && s.size + n > s.room && spill(s) != 0) return 1;
  if (write_full(s.fd, buf, n) != 0) {
    // The memory file system filled up sooner than its room said.
    if (s.room == 0 || (errno != ENOSPC && errno != EDQUOT)) return 1;
    if (::ftruncate(s.fd, static_cast<off_t>(s.size)) != 0 || spill(s) != 0) return 1;
    if (::lseek(s.fd, static_cast<off_t>(s.size), SEEK_SET) < 0 || write_full(s.fd, buf, n) != 0) return 1;
  }
  s.size += n;
  return 0;
}

spool::~spool() {
  if (fd >= 0) ::close(fd);
}

}  // namespace oskel

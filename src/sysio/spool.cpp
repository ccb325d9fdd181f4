// Unnamed temporary files for results that cannot wait beside their target,
// and the spool that holds a ciphertext until its header is known: in
// memory or in the disk place, moving from the one to the other when it
// fills it (io.h).
#include <cerrno>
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
#include "sysio/pipes.h"
#include "sysio/spool.h"
#include "sysio/memory_room.h"
#include "sysio/signals.h"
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

// Memory kept for the rest of the process beside a spool in memory: the
// data path's buffers (a chunk for each worker), the pipes it widens and
// what the kernel charges for them.
constexpr std::uint64_t memory_margin = std::uint64_t{32} << 20;
// Less room than this in memory is not worth starting there.
constexpr std::uint64_t memory_first_min = std::uint64_t{64} << 20;

// What a spool may take in the file system `fd` is on, when it needs room
// for `need` bytes at once there; 0 when that place will not do. On a
// memory file system: its free room, and no more than the memory cgroup
// still allows less the margin, since the kernel kills a process whose
// cgroup fills with pages it cannot push out; where memory is `preferred`
// over the disk, at most half of what memory the process may take (the
// machine's available memory, the cgroup's allowance), so that a long input
// does not push everything else out of memory, and 64 MiB at least. On a
// disk: as much as it holds, which only the writes tell (its free count
// leaves out what root may take, and is an estimate on some).
std::uint64_t room_at(int fd, spool_place place, bool preferred, std::uint64_t need) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return 0;
  const bool memory = fs.f_type == TMPFS_MAGIC;
  // A /dev/shm that is a folder on a disk is no place in memory.
  if (place == spool_place::memory && !memory) return 0;
  if (!memory) return memory_unbounded;
  // A memory file system mounted without a size counts no blocks at all.
  const auto bavail = static_cast<std::uint64_t>(fs.f_bavail), bsize = static_cast<std::uint64_t>(fs.f_bsize);
  const bool sized = fs.f_blocks != 0 && (bsize == 0 || bavail <= memory_unbounded / bsize);
  std::uint64_t room = sized ? bavail * bsize : memory_unbounded;
  const std::uint64_t left = cgroup_memory_left();
  if (left < memory_margin) return 0;
  if (left - memory_margin < room) room = left - memory_margin;
  if (preferred) {
    const std::uint64_t available = memory_available();
    const std::uint64_t half = (available < left ? available : left) / 2;
    if (half < room) room = half;
    if (room < memory_first_min) return 0;
  }
  return room > need ? room : 0;
}

// Opens the spool's file at `place`, where it needs room for `need` bytes.
// Returns the descriptor and sets `room`, or -1 when the place takes no
// file or has no room for that much.
int open_at(spool_place place, bool preferred, std::uint64_t need, std::uint64_t &room) {
  const int fd = place == spool_place::memory ? unnamed_in("/dev/shm") : open_spool();
  if (fd < 0) return -1;
  room = room_at(fd, place, preferred, need);
  if (room == 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves what the spool holds to the other place, when it has room for
// that and `n` bytes more, and goes on there. The bytes stay where they
// were until the copy is complete.
int move_on(spool &s, std::size_t n) {
  if (s.moved) return 1;
  s.moved = true;
  const spool_place to = s.place == spool_place::memory ? spool_place::disk : spool_place::memory;
  std::uint64_t room = 0;
  fd_holder next(open_at(to, false, s.size + n, room));
  if (next.fd < 0) return 1;
  int copied = send_file(s.fd, 0, s.size, next.fd);
  if (copied == send_refused) {
    block_buffer buf(block_size);
    copied = buf.data ? copy_range(s.fd, 0, next.fd, -1, s.size, buf) : 1;
  }
  if (copied != 0 || ::lseek(next.fd, static_cast<off_t>(s.size), SEEK_SET) < 0) return 1;
  ::close(s.fd);
  s.fd = next.fd;
  next.fd = -1;
  s.room = room;
  s.place = to;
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
  const bool memory_first = (dir == nullptr || dir[0] == '\0') && !in_memory("/tmp");
  s.place = memory_first ? spool_place::memory : spool_place::disk;
  s.fd = open_at(s.place, memory_first, 0, s.room);
  if (s.fd >= 0) return 0;
  // Too little room to start in memory: the disk place, with memory left
  // to go to should it fill. No disk place (a /tmp that is read-only or
  // absent): memory, with nowhere left to go.
  if (s.place == spool_place::memory) {
    s.place = spool_place::disk;
    s.fd = open_at(s.place, false, 0, s.room);
    if (s.fd >= 0) return 0;
  }
  s.moved = true;
  s.place = s.place == spool_place::memory ? spool_place::disk : spool_place::memory;
  s.fd = open_at(s.place, false, 0, s.room);
  return s.fd < 0 ? 1 : 0;
}

int spool_write(spool &s, const void *buf, std::size_t n) {
  if (s.size + n > s.room && move_on(s, n) != 0) return 1;
  if (write_full(s.fd, buf, n) != 0) {
    // The file system filled up sooner than its room said (another writer
    // took its free room, a disk has no room counted ahead).
    if (errno != ENOSPC && errno != EDQUOT) return 1;
    if (::ftruncate(s.fd, static_cast<off_t>(s.size)) != 0 || move_on(s, n) != 0) return 1;
    if (write_full(s.fd, buf, n) != 0) return 1;
  }
  s.size += n;
  return 0;
}

spool::~spool() {
  if (fd >= 0) ::close(fd);
}

}  // namespace oskel

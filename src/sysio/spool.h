// The spool: an unnamed file that holds a result until what goes before it
// is known, in memory or on a disk, moving between them as room runs out.
#ifndef OSKEL_SYSIO_SPOOL_H
#define OSKEL_SYSIO_SPOOL_H

#include <cstddef>
#include <cstdint>

namespace oskel {

// An unnamed temporary file in TMPDIR (removed by the system once closed).
// Returns the descriptor, or -1.
[[nodiscard]] int open_spool();

// The places a spool can be in.
enum class spool_place {
  memory,  // the memory file system /dev/shm
  disk,    // TMPDIR, else /tmp
};

// The unnamed file that holds a result until what goes before it is known,
// written from its start. It starts in memory when TMPDIR is unset, /tmp is
// on a disk and /dev/shm has room (its free room, and at most half of what
// memory the process may take: the machine's available memory and its
// memory cgroup's allowance, sysio/memory_room.h; 64 MiB at least), else in
// the disk place. A spool that fills the place it is in, or outgrows its
// room there, moves what it holds to the other place, when that has room
// for it, and goes on there: a spool in memory, wherever it is, never takes
// more than its cgroup still allows (less a margin for the rest of the
// process), so the kernel is never driven to kill the process for it.
struct spool {
  int fd = -1;
  std::uint64_t size = 0;  // bytes written
  std::uint64_t room = 0;  // what it may take where it is (memory_unbounded: what the file system holds)
  spool_place place = spool_place::disk;
  bool moved = false;  // the other place has been tried: there is none left to go to
  spool() = default;
  spool(const spool &) = delete;
  spool &operator=(const spool &) = delete;
  ~spool();
};
// Returns 0, or 1 when no spool can be had.
[[nodiscard]] int spool_open(spool &s);
// Appends `n` bytes. Returns 0, or 1 on a write error.
[[nodiscard]] int spool_write(spool &s, const void *buf, std::size_t n);

}  // namespace oskel

#endif

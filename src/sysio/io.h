// Plain input and output on descriptors: input files (input.cpp), whole
// reads and writes and descriptors closed with their scope (io.cpp), pipes
// and in-kernel copies (pipes.cpp), the unnamed spool files that hold a
// result until it can go out (spool.cpp), and room in a file taken before
// it is written (room.cpp).
#ifndef OSKEL_SYSIO_IO_H
#define OSKEL_SYSIO_IO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace oskel {

// Opens `path` for reading. Returns the descriptor, or -1 when the path is
// absent, cannot be opened, or names a directory.
[[nodiscard]] int open_input(const char *path);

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

// Enlarges the pipe or FIFO `fd` is on to hold `bytes` (at most the size the
// system lets any user ask for), so that a block crosses it in one write
// and one wake-up; any other descriptor, or a pipe already that large or
// that the system will not enlarge, is left as it is.
void widen_pipe(int fd, std::size_t bytes);

// Waits a little (2 ms at most) for the reader of the pipe or FIFO `fd`
// to take what it holds; returns at once for anything else. Before pages
// are handed to a pipe by send_file: they stand within a page where their
// file holds them, and a reader whose reads began inside one of them, left
// there by the bytes written before, copies every one of them to a place a
// few bytes past its source, the slow case of the kernel's copy (a pipe
// into a pipe: 0.63 s against 0.47 s for 512 MiB). Taken alone first, those
// bytes leave the reader's reads starting on the pages' starts.
void await_taken(int fd);

// What send_file did; a caller may hold it as the int 0, 1 or 2.
enum send_result : int {
  send_done = 0,     // every byte is copied
  send_failed = 1,   // a read or write error
  send_refused = 2,  // the kernel cannot copy between these two: no byte was copied
};

// Copies `n` bytes of the file `from`, from `offset`, to the descriptor
// `to` within the kernel: into a pipe, the file's pages are handed over
// without being copied.
[[nodiscard]] send_result send_file(int from, off_t offset, std::uint64_t n, int to);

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

// What take_room did.
enum class room_taken {
  yes,          // the room is the file's
  no,           // the file system refused it (no room); what it took in part is given back
  unsupported,  // the file system cannot reserve room
};

// Takes the room for `len` bytes from `at` in the file `fd` without
// changing its length.
room_taken take_room(int fd, off_t at, off_t len);

// Room for `size` bytes in `target` before any of its bytes is overwritten:
// reserved where the file system can reserve, else known to be free, the
// whole result and a margin for the file system's own blocks (an overwrite
// may take new blocks, on a copy-on-write file system). Returns 0, or 1
// with the target's bytes as they were.
[[nodiscard]] int room_to_overwrite(int target, off_t size);

}  // namespace oskel

#endif

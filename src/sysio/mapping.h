// Shared mappings of a file: a range of it mapped, whose pages are made
// present a window at a time (mapping.cpp), and the pages of a file on a
// memory file system made present ahead of its writes by a thread of its
// own, so that the one writer finds them allocated: a page fault takes no
// lock the writes need, where the write of a new page takes the file's.
#ifndef OSKEL_SYSIO_MAPPING_H
#define OSKEL_SYSIO_MAPPING_H

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace oskel {

// A shared mapping of a file's bytes, undone with its scope; `base` is null
// where none could be had.
struct file_map {
  std::uint8_t *base = nullptr;
  std::size_t len = 0;
  off_t start = 0;  // the file offset the mapping starts at, a page's
  file_map() = default;
  file_map(const file_map &) = delete;
  file_map &operator=(const file_map &) = delete;
  ~file_map() { undo(); }
  void undo();
  // Maps the `n` bytes of `fd` from `at`. Returns false where it cannot.
  bool map(int fd, off_t at, std::size_t n);
  bool holds(off_t from, off_t end) const {
    return base != nullptr && from >= start && end <= start + static_cast<off_t>(len);
  }
  std::uint8_t *at(off_t offset) const { return base + (offset - start); }
  // The pages of the file's bytes from `from` to `end` made present (an
  // error then is returned rather than raised as a signal), or let go.
  bool present(off_t from, off_t end) const;
  void let_go(off_t from, off_t end) const;
};

// The pages ahead of a file's writes. Every field below `lock` is read and
// written with it held.
struct pages_ahead {
  int fd = -1;
  pthread_t thread{};
  bool running = false;
  std::uint64_t size_limit = 0;  // the file's length is never set past it
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  off_t from = 0;        // where the writes stand; set by the writer
  off_t want = 0;        // pages are made present up to here; set by the writer
  bool stop = false;     // set by the writer at the end
  bool refused = false;  // the kernel would not: the thread has ended
  pages_ahead() = default;
  pages_ahead(const pages_ahead &) = delete;
  pages_ahead &operator=(const pages_ahead &) = delete;
  ~pages_ahead();
};

// Starts the thread for `fd`, with every signal blocked; without one,
// nothing is made present and the writes go on as ever.
void pages_ahead_start(pages_ahead &p, int fd, std::uint64_t size_limit);
// Before a write that ends at `end`: the file's length `length` (the
// writer's own count of it) set ahead in steps where needed, and the thread
// told where the writes stand. Nothing where the thread is not running.
void pages_ahead_write(pages_ahead &p, off_t end, off_t &length);
// Ends the thread. What was made present stays the file's.
void pages_ahead_stop(pages_ahead &p);

}  // namespace oskel

#endif

// Shared mappings of a file, and the thread that makes the pages ahead of
// a file's writes present through one.
#include "sysio/mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include "sysio/threads.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace oskel {

namespace {

constexpr off_t fill_ahead = off_t{16} << 20;       // pages made present this far ahead
constexpr off_t length_step = off_t{64} << 20;      // the length set ahead at once
constexpr std::size_t fill_window = 128 * 1024;     // bytes made present at once
constexpr std::size_t filler_span = std::size_t{256} << 20;  // bytes the thread maps at once

bool advise(const file_map &m, off_t from, off_t end, int advice) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  const off_t lo = from - (from - m.start) % page;
  off_t hi = end + (page - (end - m.start) % page) % page;
  if (hi > m.start + static_cast<off_t>(m.len)) hi = m.start + static_cast<off_t>(m.len);
  return ::madvise(m.at(lo), static_cast<std::size_t>(hi - lo), advice) == 0;
}

void *fill_pages(void *arg) {
  auto &f = *static_cast<pages_ahead *>(arg);
  file_map span;
  off_t filled = 0;
  pthread_mutex_lock(&f.lock);
  for (;;) {
    off_t at = filled > f.from ? filled : f.from;
    while (!f.stop && at >= f.want) {
      pthread_cond_wait(&f.wake, &f.lock);
      at = filled > f.from ? filled : f.from;
    }
    if (f.stop) break;
    const off_t end = f.want - at > static_cast<off_t>(fill_window) ? at + static_cast<off_t>(fill_window) : f.want;
    pthread_mutex_unlock(&f.lock);
    bool made = span.holds(at, end) || span.map(f.fd, at, filler_span);
    if (made) {
      made = span.present(at, end);
      // All that was made present is let go, since a fault in a large
      // folio maps the whole folio, the bytes below the window too.
      span.let_go(span.start, end);
    }
    pthread_mutex_lock(&f.lock);
    if (!made) {
      f.refused = true;
      break;
    }
    filled = end;
  }
  pthread_mutex_unlock(&f.lock);
  return nullptr;
}

}  // namespace

// ====== Mappings ======

void file_map::undo() {
  if (base != nullptr) ::munmap(base, len);
  base = nullptr;
}

bool file_map::map(int fd, off_t at, std::size_t n) {
  undo();
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  const auto lead = static_cast<std::size_t>(at % page);
  void *p = ::mmap(nullptr, n + lead, PROT_READ | PROT_WRITE, MAP_SHARED, fd, at - static_cast<off_t>(lead));
  if (p == MAP_FAILED) return false;
  base = static_cast<std::uint8_t *>(p);
  len = n + lead;
  start = at - static_cast<off_t>(lead);
  return true;
}

bool file_map::present(off_t from, off_t end) const { return advise(*this, from, end, MADV_POPULATE_WRITE); }

void file_map::let_go(off_t from, off_t end) const { (void)advise(*this, from, end, MADV_DONTNEED); }

// ====== Pages ahead ======

pages_ahead::~pages_ahead() { pages_ahead_stop(*this); }

void pages_ahead_start(pages_ahead &p, int fd, std::uint64_t size_limit) {
  p.fd = fd;
  p.size_limit = size_limit;
  p.running = start_threads(&p.thread, 1, fill_pages, &p) == 1;
}

void pages_ahead_write(pages_ahead &p, off_t end, off_t &length) {
  if (!p.running) return;
  pthread_mutex_lock(&p.lock);
  if (!p.refused) {
    if (end + fill_ahead > length) {
      auto next = static_cast<std::uint64_t>(end + fill_ahead + length_step);
      if (next > p.size_limit) next = p.size_limit;
      if (next > static_cast<std::uint64_t>(length) && ::ftruncate(p.fd, static_cast<off_t>(next)) == 0)
        length = static_cast<off_t>(next);
    }
    p.from = end;
    p.want = end + fill_ahead < length ? end + fill_ahead : length;
    pthread_cond_signal(&p.wake);
  }
  pthread_mutex_unlock(&p.lock);
}

void pages_ahead_stop(pages_ahead &p) {
  if (!p.running) return;
  pthread_mutex_lock(&p.lock);
  p.stop = true;
  pthread_cond_signal(&p.wake);
  pthread_mutex_unlock(&p.lock);
  pthread_join(p.thread, nullptr);
  p.running = false;
}

}  // namespace oskel

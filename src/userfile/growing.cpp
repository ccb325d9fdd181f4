// The growing file: each block written at its place behind the header, the
// pages or room ahead of the writes allocated as the plan says, and what is
// written moved one byte on whenever the size line gains a digit.
#include "userfile/growing.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "sysio/io.h"
#include "sysio/room.h"
#include "sysio/mapping.h"
#include "sysio/threads.h"
#include "userfile/files.h"

namespace oskel {

namespace {

constexpr off_t room_step = off_t{64} << 20;  // ext4: room taken ahead at once
constexpr std::size_t window = 256 * 1024;     // bytes a part of a move moves at once
constexpr std::uint64_t part_min = 4 << 20;     // bytes of a move at least per part

// Before a write of the bytes from `at` to `end`: the file's length set
// ahead and the filler told where the writes stand (write_ahead::pages), or
// the room ahead taken (write_ahead::room). What slows the one writer on a
// new file is the allocation of its pages or blocks, a page at a time under
// the file's lock; a page fault takes no such lock.
void prepare_write(growing_file &g, off_t at, off_t end) {
  pages_ahead_write(g.filler, end, g.length);
  if (g.reserving && end > g.reserved) {
    const off_t from = at > g.reserved ? at : g.reserved;
    if (take_room(g.out->fd, from, end + room_step - from) == room_taken::yes) g.reserved = end + room_step;
    else g.reserving = false;
  }
}

// ====== Moves ======

// Moves the window of part `p` from `lo` to `hi` one byte on: through the
// part's mapping `m`, or where none can be had through `spare`.
bool move_window(const move_part &p, const file_map &m, off_t lo, off_t hi, std::unique_ptr<std::uint8_t[]> &spare) {
  const auto n = static_cast<std::size_t>(hi - lo);
  if (m.base != nullptr && m.present(lo, hi + 1)) {
    std::memmove(m.at(lo + 1), m.at(lo), n);
    // Everything moved so far is let go, not the window alone: a fault in a
    // large folio maps all of it, the bytes above the window too.
    m.let_go(lo, m.start + static_cast<off_t>(m.len));
    return true;
  }
  if (!spare) spare.reset(new (std::nothrow) std::uint8_t[window]);
  if (!spare) return false;
  return pread_full(p.fd, spare.get(), n, lo) == static_cast<long long>(n) &&
         pwrite_full(p.fd, spare.get(), n, lo + 1) == 0;
}

// Moves the bytes of part `p` after its first one byte on, back to front,
// through a mapping with a window of them present at a time, then puts its
// first byte, kept aside, after it.
void *move_part_on(void *arg) {
  auto &p = *static_cast<move_part *>(arg);
  if (p.end <= p.from) return nullptr;  // a part of no bytes: the last one moved alone
  file_map m;
  // A part longer than the address space takes (on a 32-bit system) moves
  // by reads and writes.
  const auto span = static_cast<std::uint64_t>(p.end - p.from);
  if (span < SIZE_MAX / 4) (void)m.map(p.fd, p.from + 1, static_cast<std::size_t>(span));
  std::unique_ptr<std::uint8_t[]> spare;
  for (off_t hi = p.end; hi > p.from + 1;) {
    const off_t lo = hi - (p.from + 1) > static_cast<off_t>(window) ? hi - static_cast<off_t>(window) : p.from + 1;
    if (!move_window(p, m, lo, hi, spare)) {
      p.failed = true;
      return nullptr;
    }
    hi = lo;
  }
  if (pwrite_full(p.fd, &p.first, 1, p.from + 1) != 0) p.failed = true;
  return nullptr;
}

// Waits for the move under way, if any. Returns false when it failed.
bool wait_move(prefix_move &m) {
  if (!m.active) return true;
  join_threads(m.thread, m.started);
  m.active = false;
  bool failed = false;
  for (int i = 0; i < m.count; ++i) failed = failed || m.parts[i].failed;
  return !failed;
}

// Starts moving what is written one byte on: the last byte put one on, the
// rest cut into parts whose first bytes are kept aside, and the parts moved
// at once by threads of their own (as many as start; the writer moves the
// rest), while the writes go on past the moved bytes. Returns 0, or 1 on an
// error.
int start_move(growing_file &g) {
  const int fd = g.out->fd;
  const off_t from = g.data_at;
  const off_t top = from + static_cast<off_t>(g.written) - 1;  // the last byte written
  std::uint8_t last;
  if (pread_full(fd, &last, 1, top) != 1 || pwrite_full(fd, &last, 1, top + 1) != 0) return 1;
  if (top + 2 > g.length) g.length = top + 2;
  // The rest, from `from` to `top`, in parts.
  const auto rest = static_cast<std::uint64_t>(top - from);
  std::uint64_t count = rest / part_min;
  if (count < 1) count = 1;
  if (count > static_cast<std::uint64_t>(g.movers)) count = static_cast<std::uint64_t>(g.movers);
  prefix_move &m = g.move;
  m.count = static_cast<int>(count);
  const std::uint64_t share = rest / count;
  for (int i = 0; i < m.count; ++i) {
    move_part &p = m.parts[i];
    p = move_part{fd, from + static_cast<off_t>(share * static_cast<unsigned>(i)),
                  i + 1 < m.count ? from + static_cast<off_t>(share * static_cast<unsigned>(i + 1)) : top};
    if (p.end > p.from && pread_full(fd, &p.first, 1, p.from) != 1) return 1;
  }
  m.active = true;
  m.started = start_threads(m.thread, m.count, move_part_on, m.parts);
  for (int i = m.started; i < m.count; ++i) move_part_on(&m.parts[i]);
  return 0;
}

// What is written moved one byte on, for a size line one digit longer.
int gain_digit(growing_file &g, const std::uint8_t *data) {
  if (!wait_move(g.move)) return 1;
  if (g.written > 0) {
    if (g.moves == move_way::mapped) {
      if (start_move(g) != 0) return 1;
    } else {
      if (g.buf->data.get() == data) return 1;
      if (move_bytes(g.out->fd, g.data_at, g.data_at + 1, g.written, *g.buf) != 0) return 1;
    }
  }
  ++g.data_at;
  g.room = g.room * 10 + 9;
  return 0;
}

}  // namespace

// ====== The growing file ======

growing_file::~growing_file() {
  pages_ahead_stop(filler);
  (void)wait_move(move);
}

void growing_start(growing_file &g, out_file &out, const data_plan &plan, std::uint64_t head_len, block_buffer &buf) {
  g.out = &out;
  g.buf = &buf;
  g.data_at = static_cast<off_t>(plan.header_len);
  g.room = 9;
  for (std::uint64_t v = head_len; v > 9; v /= 10) g.room = g.room * 10 + 9;
  g.length = g.data_at;
  g.moves = plan.moves;
  g.movers = plan.movers;
  g.reserving = plan.ahead == write_ahead::room;
  if (plan.ahead == write_ahead::pages) pages_ahead_start(g.filler, out.fd, plan.pump.ends.size_limit);
}

int growing_sink(void *to, const std::uint8_t *data, std::size_t n) {
  auto &g = *static_cast<growing_file *>(to);
  while (n > g.room - g.written) {
    if (g.room > UINT64_MAX / 10 || gain_digit(g, data) != 0) return 1;
  }
  const off_t at = g.data_at + static_cast<off_t>(g.written);
  const off_t end = at + static_cast<off_t>(n);
  prepare_write(g, at, end);
  if (out_pwrite(*g.out, data, n, at) != 0) return 1;
  g.written += n;
  if (end > g.length) g.length = end;
  return 0;
}

int growing_end(growing_file &g) {
  pages_ahead_stop(g.filler);
  if (!wait_move(g.move)) return 1;
  // What was set or taken ahead past the result's end is given back.
  const off_t end = g.data_at + static_cast<off_t>(g.written);
  if ((g.length > end || g.reserved > end) && ::ftruncate(g.out->fd, end) != 0) return 1;
  return 0;
}

}  // namespace oskel

// Laying a result in place (pump_way::in_place): on a memory file system
// the write of a new file is the allocation of its pages, one after the
// other under the file's lock, while the pages of a mapping are allocated
// by whichever thread touches them. So the result's length is set and each
// worker lays one stripe of it through a shared mapping, a chunk at a time.
// An unnamed file leaves nothing behind should the process end in between,
// when a chunk still holds plaintext.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sysio/io.h"
#include "sysio/mapping.h"
#include "sysio/secrets.h"
#include "userfile/sink.h"
#include "userfile/ways.h"

namespace oskel {

namespace {

// ====== One stripe ======

struct laid_stripe {
  const cipher_stream *cipher = nullptr;
  direction dir = direction::encrypt;
  int in_fd = -1;
  const file_map *map = nullptr;  // of the whole result
  off_t out_from = 0;           // where the stripe starts in the result
  off_t in_from = 0;            // and in the input
  std::uint64_t len = 0;
  std::uint64_t stream_at = 0;  // stream offset of its first byte
  std::size_t chunk = 0;        // pieces end at multiples of it in the result
  std::uintptr_t page = 0;
  std::uint8_t crc = 0;         // of its plaintext, from a zero register
  way_result result = way_result::done;
};

// True when the call to make pages present failed for want of the call
// itself (a kernel before 5.14, a filter that refuses it) rather than of
// room or memory: the ordinary way then does the work.
bool populate_refused() { return errno == EINVAL || errno == ENOSYS || errno == EPERM; }

// True when every page from `lo` to `hi` is the file's already, as making
// the chunk's pages present should have left them. An emulator may take
// that request for a hint and ignore it; a store of the process's own to a
// page the file system then has no room for raises SIGBUS, where the
// kernel's read into it fails as an error.
bool all_present(std::uintptr_t lo, std::uintptr_t hi, std::uintptr_t page) {
  unsigned char v[256];
  while (lo < hi) {
    const std::uintptr_t pages = (hi - lo) / page < sizeof v ? (hi - lo) / page : sizeof v;
    if (::mincore(reinterpret_cast<void *>(lo), static_cast<std::size_t>(pages * page), v) != 0) return false;
    for (std::uintptr_t i = 0; i < pages; ++i)
      if ((v[i] & 1) == 0) return false;
    lo += pages * page;
  }
  return true;
}

// Reads the `n` bytes of the input at `in_at` and transforms them into `p`,
// at stream offset `at`: straight into `p` and there, or, where a `bounce`
// is given (the kernel's copy straight into `p` would be a slow one and
// `p`'s pages are the file's), into it at the input's own place within a
// page, and from there into `p`. Returns what the read gave, as
// pread_full.
long long lay_chunk(laid_stripe &s, const block_buffer *bounce, std::uint8_t *p, std::size_t n, off_t in_at,
                    std::uint64_t at) {
  if (bounce == nullptr) {
    const long long got = pread_full(s.in_fd, p, n, in_at);
    if (got == static_cast<long long>(n)) s.crc = transform_at(*s.cipher, s.dir, p, n, at, s.crc);
    return got;
  }
  std::uint8_t *b = bounce->data.get() + static_cast<std::uint64_t>(in_at) % alias_period;
  const std::size_t room = bounce->size - alias_period;
  for (std::size_t done = 0; done < n;) {
    const std::size_t len = n - done < room ? n - done : room;
    const long long got = pread_full(s.in_fd, b, len, in_at + static_cast<off_t>(done));
    if (got != static_cast<long long>(len)) return got < 0 ? got : static_cast<long long>(done) + got;
    s.crc = transform_into(*s.cipher, s.dir, b, p + done, len, at + done, s.crc);
    done += len;
  }
  return static_cast<long long>(n);
}

// Lays the stripe a chunk at a time: the chunk's pages of the mapping made
// present (an error then, such as a full file system, is returned rather
// than raised as a signal), the input read straight into them and
// transformed there, and the pages let go again, so that no more than a
// chunk per worker is mapped at once.
void *lay_stripe(void *arg) {
  auto &s = *static_cast<laid_stripe *>(arg);
  const file_map &m = *s.map;
  // Where the result stands a few bytes past the input within a page, the
  // kernel's copy straight into the mapping would be a slow one; the input
  // and the mapping stand alike within a page all along the stripe, so
  // that is known once per stripe, here, where the mapping's place is.
  const bool slow = copy_aliases(reinterpret_cast<std::uintptr_t>(m.at(s.out_from)),
                                 static_cast<std::uint64_t>(s.in_from));
  block_buffer bounce(slow ? block_size + alias_period : 0);  // without it, the slow copy
  const bool have_bounce = slow && bounce.size > alias_period;
  for (std::uint64_t done = 0; done < s.len;) {
    const auto at = static_cast<std::uint64_t>(s.out_from) + done;
    std::uint64_t n = s.chunk - at % s.chunk;
    if (n > s.len - done) n = s.len - done;
    const auto from = static_cast<off_t>(at), end = from + static_cast<off_t>(n);
    std::uint8_t *p = m.at(from);
    if (!m.present(from, end)) {
      s.result = populate_refused() ? way_result::not_taken : way_result::failed;
      return nullptr;
    }
    const std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(p) & ~(s.page - 1);
    const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(p) + n + s.page - 1) & ~(s.page - 1);
    const block_buffer *through = have_bounce && all_present(lo, hi, s.page) ? &bounce : nullptr;
    const long long got =
        lay_chunk(s, through, p, static_cast<std::size_t>(n), s.in_from + static_cast<off_t>(done), s.stream_at + done);
    if (got != static_cast<long long>(n)) {
      s.result = got < 0 ? way_result::failed : way_result::not_taken;
      return nullptr;
    }
    m.let_go(from, end);
    done += n;
  }
  return nullptr;
}

// ====== The whole result ======

// The run laid in place: where the result stands and ends, its mapping,
// and the stream offset it starts at.
struct laying {
  const pump_plan *plan = nullptr;
  int in_fd = -1;
  off_t out_at = 0;
  off_t end = 0;
  const file_map *map = nullptr;
  std::uint64_t stream_at = 0;
};

// Lays the head at the result's start. Returns the checksum register moved
// on over it, through `crc`.
way_result lay_head(const laying &l, const std::uint8_t *head, std::size_t head_len, const cipher_stream &cipher,
                    direction dir, std::uint8_t &crc) {
  if (head_len == 0) return way_result::done;
  const file_map &m = *l.map;
  const off_t end = l.out_at + static_cast<off_t>(head_len);
  if (!m.present(m.start, end)) return populate_refused() ? way_result::not_taken : way_result::failed;
  std::uint8_t *p = m.at(l.out_at);
  std::memcpy(p, head, head_len);
  crc = crc8_combine(crc, transform_at(cipher, dir, p, head_len, l.stream_at, 0), head_len);
  m.let_go(m.start, end);
  return way_result::done;
}

// One stripe per worker of what follows the head, each ending at a multiple
// of a chunk in the result, so that no two share a page.
void cut_stripes(const laying &l, std::size_t head_len, const cipher_stream &cipher, direction dir,
                 laid_stripe *parts) {
  const pump_plan &p = *l.plan;
  const std::uint64_t len = p.ends.in_left;
  const off_t from = l.out_at + static_cast<off_t>(head_len);
  const auto c = static_cast<off_t>(p.chunk);
  off_t cut = from;
  for (int i = 0; i < p.workers; ++i) {
    off_t next = l.end;
    if (i + 1 < p.workers) {
      const auto share = static_cast<off_t>(len / static_cast<unsigned>(p.workers) * static_cast<unsigned>(i + 1));
      next = (from + share + c - 1) / c * c;
      if (next > l.end) next = l.end;
      if (next < cut) next = cut;
    }
    laid_stripe &s = parts[i];
    s.cipher = &cipher;
    s.dir = dir;
    s.in_fd = l.in_fd;
    s.map = l.map;
    s.out_from = cut;
    s.in_from = p.ends.in_at + (cut - from);
    s.len = static_cast<std::uint64_t>(next - cut);
    s.stream_at = l.stream_at + head_len + static_cast<std::uint64_t>(cut - from);
    s.chunk = p.chunk;
    s.page = static_cast<std::uintptr_t>(p.page);
    cut = next;
  }
}

// The stripes' checksums joined in order, and what the stripes gave: not
// taken where an input ended early or pages could not be made present,
// and where the input grew while read: it goes on past the length it had.
way_result join_stripes(const laying &l, const laid_stripe *parts, std::uint8_t &crc) {
  const pump_plan &p = *l.plan;
  bool redo = false;
  for (int i = 0; i < p.workers; ++i) {
    if (parts[i].result == way_result::failed) return way_result::failed;
    redo = redo || parts[i].result == way_result::not_taken;
    crc = crc8_combine(crc, parts[i].crc, parts[i].len);
  }
  if (redo) return way_result::not_taken;
  std::uint8_t more;
  const long long past = pread_full(l.in_fd, &more, 1, p.ends.in_size);
  if (past < 0) return way_result::failed;
  return past > 0 ? way_result::not_taken : way_result::done;
}

}  // namespace

// ====== The in-place way ======

way_result pump_in_place(const pump_plan &plan, int in_fd, const std::uint8_t *head, std::size_t head_len,
                         int out_fd, cipher_stream &cipher, direction dir, stream_totals &totals) {
  laying l;
  l.plan = &plan;
  l.in_fd = in_fd;
  l.out_at = plan.ends.out_at;
  const std::uint64_t total = head_len + plan.ends.in_left;
  l.end = l.out_at + static_cast<off_t>(total);
  if (::ftruncate(out_fd, l.end) != 0) return way_result::not_taken;
  file_map map;
  // From here on an error is the result's, and leaves it to be discarded;
  // not taken, the result's length is given back.
  const auto gone_back = [&] { return ::ftruncate(out_fd, l.out_at) == 0 ? way_result::not_taken : way_result::failed; };
  if (!map.map(out_fd, l.out_at, static_cast<std::size_t>(total))) return gone_back();
  l.map = &map;
  l.stream_at = cipher_tell(cipher);

  std::uint8_t crc = totals.crc;
  way_result r = lay_head(l, head, head_len, cipher, dir, crc);
  if (r == way_result::done) {
    laid_stripe parts[workers_max];
    cut_stripes(l, head_len, cipher, dir, parts);
    run_parts(lay_stripe, parts, plan.workers, plan.thread_limit);
    r = join_stripes(l, parts, crc);
  }
  if (r == way_result::not_taken) return gone_back();
  if (r == way_result::failed) return r;
  if (::lseek(out_fd, l.end, SEEK_SET) < 0 || ::lseek(in_fd, plan.ends.in_size, SEEK_SET) < 0)
    return way_result::failed;
  totals.crc = crc;
  totals.size += total;
  cipher_seek(cipher, l.stream_at + total);
  return way_result::done;
}

}  // namespace oskel

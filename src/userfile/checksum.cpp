// The checksum pass: the checksum of a regular file from an offset to its
// end, read in one part per worker at once, as one reading to the end
// would give it.
#include <sys/stat.h>

#include "sysio/io.h"
#include "sysio/secrets.h"
#include "userfile/pipeline.h"
#include "userfile/plan.h"
#include "userfile/sink.h"
#include "userfile/ways.h"

namespace oskel {

namespace {

// One part of a file: read and checksummed from a zero register by a thread
// of its own or by the calling one.
struct stripe {
  int fd;
  off_t from;
  std::uint64_t len;
  std::uint8_t *buf;
  std::size_t buf_size;
  std::uint8_t crc = 0;
  bool whole = false;  // every byte of it was read
};

void *checksum_stripe(void *arg) {
  auto *p = static_cast<stripe *>(arg);
  std::uint64_t done = 0;
  while (done < p->len) {
    const std::uint64_t left = p->len - done;
    const std::size_t want = left < p->buf_size ? static_cast<std::size_t>(left) : p->buf_size;
    if (pread_full(p->fd, p->buf, want, p->from + static_cast<off_t>(done)) != static_cast<long long>(want))
      return nullptr;
    p->crc = crc8_update(p->crc, p->buf, want);
    done += want;
  }
  p->whole = true;
  return nullptr;
}

// Joins the parts' checksums in order. Where one was not read whole (the
// file shrank), the whole is read again from `start` after them.
void join_parts(const stripe *parts, int count, std::uint8_t &crc, std::uint64_t &size) {
  const std::uint8_t before = crc;
  bool whole = true;
  for (int i = 0; i < count; ++i) {
    whole = whole && parts[i].whole;
    crc = crc8_combine(crc, parts[i].crc, parts[i].len);
    size += parts[i].len;
  }
  if (!whole) {
    crc = before;
    size = 0;
  }
}

}  // namespace

int checksum_file(int fd, const data_plan &plan, stream_totals &totals) {
  const std::size_t chunk = plan.pump.chunk;
  const off_t start = plan.pump.ends.in_at;
  const std::uint64_t now = plan.pump.ends.in_left;
  int workers = plan.checksum_parts;
  block_buffer mem(static_cast<std::size_t>(workers) * chunk);
  block_buffer one(mem.data ? 0 : chunk);  // short of memory: one buffer, no threads
  std::uint8_t *bufs = mem.data ? mem.data.get() : one.data.get();
  if (bufs == nullptr) return 1;
  if (!mem.data) workers = 1;

  // The size the file has now, in one part per worker; what the file gains
  // meanwhile is read after them, and a file that shrinks is read again in
  // one piece, so that the result is what one reading to the end gives.
  stripe parts[workers_max] = {};
  const std::uint64_t share = now / static_cast<unsigned>(workers);
  for (int i = 0; i < workers; ++i) {
    parts[i] = stripe{fd, start + static_cast<off_t>(share * static_cast<unsigned>(i)),
                      i + 1 < workers ? share : now - share * static_cast<unsigned>(i),
                      bufs + static_cast<std::size_t>(i) * chunk, chunk};
  }
  run_parts(checksum_stripe, parts, workers, plan.pump.thread_limit);

  std::uint8_t crc = totals.crc;
  std::uint64_t size = 0;
  join_parts(parts, workers, crc, size);
  for (off_t from = start + static_cast<off_t>(size);;) {
    const long long got = pread_full(fd, bufs, chunk, from);
    if (got < 0) return 1;
    if (got == 0) break;
    crc = crc8_update(crc, bufs, static_cast<std::size_t>(got));
    size += static_cast<std::uint64_t>(got);
    from += got;
  }
  totals.crc = crc;
  totals.size += size;
  return 0;
}

int checksum_file(int fd, off_t start, stream_totals &totals, const pump_layout &layout) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return 1;
  data_ends ends;
  ends.in = input_kind::regular;
  ends.in_at = start;
  ends.in_size = st.st_size;
  ends.in_left = st.st_size > start ? static_cast<std::uint64_t>(st.st_size - start) : 0;
  return checksum_file(fd, plan_data(ends, data_job{job_kind::encryption, 0, 0}, layout), totals);
}

}  // namespace oskel

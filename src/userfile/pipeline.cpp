// The data path. The stream is cut into chunks that each know their offset:
// the table's movement does not depend on the data, so a chunk can be
// transformed wherever it stands, and its checksum, taken from a zero
// register, joins the running one by its length alone.
//
// A few workers (the calling thread and threads of its own) each carry one
// chunk at a time through all three steps in their own buffer: read, while
// holding the turn to read; transform, at the same time as the others; and
// write, in stream order, by whichever worker holds the turn to write: it
// writes every finished chunk that is next, its own or another's, so that
// one write follows another without waiting for a thread to wake. Reading,
// transforming and writing of different chunks thus overlap, and a chunk
// stays in the cache of the processor that read it until it is written.
// An input that fits in one chunk, a machine with one CPU, or threads that
// cannot be started leave the calling thread to do the same steps alone.
#include "userfile/pipeline.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "sysio/io.h"
#include "sysio/process.h"
#include "sysio/secrets.h"

namespace oskel {

namespace {

constexpr int workers_max = 8;
// The checksum and the cipher take a chunk in pieces that stay in the
// first-level cache between the two.
constexpr std::size_t piece = 16 * 1024;

// Transforms n bytes standing at stream offset `at` in place and returns the
// checksum register `reg` moved on over their plaintext.
std::uint8_t transform_at(const cipher_stream &cipher, direction dir, std::uint8_t *data,
                          std::size_t n, std::uint64_t at, std::uint8_t reg) {
  for (std::size_t done = 0; done < n;) {
    std::size_t len = n - done < piece ? n - done : piece;
    std::uint8_t *p = data + done;
    if (dir == direction::encrypt) {
      reg = crc8_update(reg, p, len);
      cipher_encrypt_at(cipher, at + done, p, p, len);
    } else {
      cipher_decrypt_at(cipher, at + done, p, p, len);
      reg = crc8_update(reg, p, len);
    }
    done += len;
  }
  return reg;
}

int sink_write(const pump_sink &out, const std::uint8_t *data, std::size_t n) {
  return out.write != nullptr ? out.write(out.to, data, n) : write_full(out.fd, data, n);
}

// A chunk a worker has read: its number, counted from the first chunk of
// the run, its stream offset, and what the read gave (bytes, 0 at the end
// of the input, -1 on an error).
struct chunk_read {
  std::uint64_t number = 0;
  std::uint64_t at = 0;
  long long got = 0;
};

// A chunk transformed and waiting to be written: its length and the
// checksum of its plaintext from a zero register.
struct finished_chunk {
  bool waiting = false;
  std::size_t n = 0;
  std::uint8_t crc = 0;
};

// What the workers share. Every field below `lock` is read and written only
// with it held, except where a note says otherwise.
struct relay {
  // Set by pump before any worker starts; read by all, changed by none.
  const cipher_stream *cipher = nullptr;
  direction dir = direction::encrypt;
  int in_fd = -1;
  pump_sink out;
  std::size_t chunk = 0;
  block_buffer mem;  // one chunk per worker; worker i's at i * chunk
  int buffers = 0;   // chunks `mem` holds

  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t read_free = PTHREAD_COND_INITIALIZER;  // signalled by a reader when it gives up the turn
  pthread_cond_t turn[workers_max];  // turn[i]: signalled when worker i's chunk is written, or a write failed
  // Written by pump once every thread has started, before the first chunk
  // is counted; read by the writer of each chunk.
  int workers = 1;
  // Reading: taken and given back by the worker that reads; read by all.
  bool reading = false;        // a worker holds the turn to read
  std::uint64_t read = 0;      // chunks read, counted by their reader
  std::uint64_t at = 0;        // stream offset of the next chunk, moved on by its reader
  bool end = false;            // set by the reader that met the input's end or failure, or by a failed writer
  bool read_failed = false;    // set by the reader whose read failed; read by pump at the end
  // Writing: one worker at a time writes every finished chunk that is next,
  // its own or another's, so that the writes follow one another without
  // waiting for the owner of the next chunk to wake.
  bool writing = false;        // a worker holds the turn to write
  std::uint64_t written = 0;   // chunks written, moved on by the writer
  int owner[workers_max] = {}; // owner[k % workers]: the worker that holds chunk k; set by its reader
  finished_chunk ready[workers_max] = {};  // ready[i]: worker i's chunk, transformed and not yet written
  bool failed = false;         // set by a writer whose write failed: every worker stops
  std::size_t reach[workers_max] = {};  // bytes of each buffer that held data; each worker's own, without the lock
  // The totals are taken in stream order by the writer, without the lock:
  // only one worker at a time can hold the turn to write.
  stream_totals totals;

  relay(std::size_t chunk_size, int count) : chunk(chunk_size), mem(chunk_size * static_cast<std::size_t>(count)) {
    buffers = mem.data ? count : 0;
    for (auto &t : turn) pthread_cond_init(&t, nullptr);
  }
  relay(const relay &) = delete;
  relay &operator=(const relay &) = delete;
  ~relay() {
    // Only what held data needs wiping: a small input touches a few pages
    // of the first buffer.
    std::size_t used = 0;
    for (int i = 0; i < buffers; ++i)
      if (reach[i] > 0) used = static_cast<std::size_t>(i) * chunk + reach[i];
    mem.used = used;
    for (auto &t : turn) pthread_cond_destroy(&t);
  }
  std::uint8_t *buffer(int i) { return mem.data.get() + static_cast<std::size_t>(i) * chunk; }
};

// Waits for the turn to read and reads the next chunk into worker `self`'s
// buffer with the lock given up. Called and returns with the lock held.
// Returns false when nothing more is to be read: the input ended, or a
// worker failed.
bool read_next(relay &r, int self, chunk_read &c) {
  while (r.reading && !r.end && !r.failed) pthread_cond_wait(&r.read_free, &r.lock);
  if (r.end || r.failed) return false;
  r.reading = true;
  c.number = r.read;
  c.at = r.at;
  pthread_mutex_unlock(&r.lock);
  c.got = read_full(r.in_fd, r.buffer(self), r.chunk);
  if (c.got > static_cast<long long>(r.reach[self])) r.reach[self] = static_cast<std::size_t>(c.got);
  pthread_mutex_lock(&r.lock);
  return true;
}

// Counts chunk `c`, read while holding the turn to read, as worker `self`'s
// and gives the turn up. Lock held. Returns false when the read met the
// end of the input or failed: nothing more is read after it.
bool count_read(relay &r, int self, const chunk_read &c) {
  r.reading = false;
  if (c.got <= 0) {
    if (c.got < 0) r.read_failed = true;
    r.end = true;
    pthread_cond_broadcast(&r.read_free);
    return false;
  }
  r.owner[c.number % static_cast<unsigned>(r.workers)] = self;
  ++r.read;
  r.at += static_cast<std::uint64_t>(c.got);
  pthread_cond_signal(&r.read_free);
  return true;
}

// Writes, holding the turn to write, every finished chunk that is next in
// stream order (with two workers, no other's after its first write),
// joining its checksum to the totals, and signals each owner but `self`
// that its buffer is free. Lock held; given up for each write.
void write_ready(relay &r, int self) {
  r.writing = true;
  for (bool wrote = false; !r.failed && r.written < r.read; wrote = true) {
    const int o = r.owner[r.written % static_cast<unsigned>(r.workers)];
    const finished_chunk f = r.ready[o];
    if (!f.waiting) break;
    // Of two workers, one writing the other's chunks leaves its own buffer
    // empty and no chunk being read: once it has written, the next chunk is
    // left to its owner and it goes back to reading.
    if (wrote && o != self && r.workers < 3) {
      pthread_cond_signal(&r.turn[o]);
      break;
    }
    pthread_mutex_unlock(&r.lock);
    r.totals.crc = crc8_combine(r.totals.crc, f.crc, f.n);
    r.totals.size += f.n;
    const bool bad = sink_write(r.out, r.buffer(o), f.n) != 0;
    pthread_mutex_lock(&r.lock);
    if (bad) {
      r.failed = true;
      pthread_cond_broadcast(&r.read_free);
      for (int i = 0; i < r.workers; ++i) pthread_cond_signal(&r.turn[i]);
      break;
    }
    r.ready[o].waiting = false;
    ++r.written;
    if (o != self) pthread_cond_signal(&r.turn[o]);
  }
  r.writing = false;
}

// Hands in chunk `c` of worker `self`, transformed, with the checksum `crc`
// of its plaintext, and returns once it is written: by `self`, when no
// other worker is writing and it is next, or by the worker that is. Lock
// held. Returns false when a write failed.
bool write_in_turn(relay &r, int self, const chunk_read &c, std::uint8_t crc) {
  r.ready[self] = finished_chunk{true, static_cast<std::size_t>(c.got), crc};
  for (;;) {
    if (r.failed) return false;
    if (!r.ready[self].waiting) return true;
    if (!r.writing && r.written < r.read && r.ready[r.owner[r.written % static_cast<unsigned>(r.workers)]].waiting) {
      write_ready(r, self);
      continue;
    }
    pthread_cond_wait(&r.turn[self], &r.lock);
  }
}

// Carries chunks through read, transform and write until the input ends.
// `first`, when given, is a chunk the caller read holding the turn to read.
void carry(relay &r, int self, const chunk_read *first) {
  chunk_read c;
  if (first != nullptr) c = *first;
  pthread_mutex_lock(&r.lock);
  for (bool have = first != nullptr;; have = false) {
    if (!have && !read_next(r, self, c)) break;
    if (!count_read(r, self, c)) break;
    pthread_mutex_unlock(&r.lock);
    const std::uint8_t crc = transform_at(*r.cipher, r.dir, r.buffer(self), static_cast<std::size_t>(c.got), c.at, 0);
    pthread_mutex_lock(&r.lock);
    if (!write_in_turn(r, self, c, crc)) break;
  }
  pthread_mutex_unlock(&r.lock);
}

struct worker_start {
  relay *r;
  int self;
};

void *worker(void *arg) {
  auto *w = static_cast<worker_start *>(arg);
  carry(*w->r, w->self, nullptr);
  return nullptr;
}

// Threads for the CPUs this process may use, the calling thread aside.
int default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 3;
  int cpus = CPU_COUNT(&set);
  return cpus < 2 ? 0 : cpus > 4 ? 3 : cpus - 1;
}

// Workers for `layout`: the calling thread and its threads, at most
// workers_max.
int workers_for(const pump_layout &layout) {
  const int workers = 1 + (layout.threads < 0 ? default_threads() : layout.threads);
  return workers > workers_max ? workers_max : workers;
}

// Starts up to `wanted` workers numbered from 1, each with every signal
// blocked: signals reach the calling thread, whose handler cleans up as in a
// run without threads. Returns how many started.
int start_workers(relay &r, int wanted, int limit, pthread_t *thread, worker_start *starts) {
  signals_blocked held;  // a thread starts with the mask of the one that starts it
  int started = 0;
  while (started < wanted && (limit < 0 || started < limit)) {
    starts[started] = worker_start{&r, started + 1};
    if (pthread_create(&thread[started], nullptr, worker, &starts[started]) != 0) break;
    ++started;
  }
  return started;
}

// Runs `fn` over each of the `count` parts at once: from the second on in
// threads of their own, as many as start (at most `limit`, where it is not
// -1), each with every signal blocked, and the rest and then the first on
// the calling thread. Returns once every part is done.
template <typename Part>
void run_parts(void *(*fn)(void *), Part *parts, int count, int limit) {
  pthread_t thread[workers_max];
  int started = 0;
  {
    signals_blocked held;  // the threads take no signals
    while (started + 1 < count && (limit < 0 || started < limit) &&
           pthread_create(&thread[started], nullptr, fn, &parts[started + 1]) == 0)
      ++started;
  }
  for (int i = started + 1; i < count; ++i) fn(&parts[i]);
  fn(&parts[0]);
  for (int i = 0; i < started; ++i) pthread_join(thread[i], nullptr);
}

// One part of a file for checksum_file: read and checksummed from a zero
// register by a thread of its own or by the calling one.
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

}  // namespace

int checksum_file(int fd, off_t start, stream_totals &totals, const pump_layout &layout) {
  const std::size_t chunk = layout.chunk > 0 ? layout.chunk : pump_layout{}.chunk;
  int workers = workers_for(layout);
  struct stat st;
  if (::fstat(fd, &st) != 0) return 1;
  const std::uint64_t now = st.st_size > start ? static_cast<std::uint64_t>(st.st_size - start) : 0;
  if (now < 2 * static_cast<std::uint64_t>(chunk)) workers = 1;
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
  run_parts(checksum_stripe, parts, workers, layout.thread_limit);

  std::uint8_t crc = totals.crc;
  std::uint64_t size = 0;
  bool whole = true;
  for (int i = 0; i < workers; ++i) {
    whole = whole && parts[i].whole;
    crc = crc8_combine(crc, parts[i].crc, parts[i].len);
    size += parts[i].len;
  }
  if (!whole) {
    crc = totals.crc;
    size = 0;
  }
  stripe rest{fd, start + static_cast<off_t>(size), 0, bufs, chunk};
  for (;;) {
    const long long got = pread_full(fd, rest.buf, rest.buf_size, rest.from);
    if (got < 0) return 1;
    if (got == 0) break;
    crc = crc8_update(crc, rest.buf, static_cast<std::size_t>(got));
    size += static_cast<std::uint64_t>(got);
    rest.from += got;
  }
  totals.crc = crc;
  totals.size += size;
  return 0;
}

namespace {

// The run of pump after the head: the calling thread and the workers it
// starts carry every chunk through.
int carry_all(relay &r, int in_fd, const pump_sink &out, cipher_stream &cipher, direction dir,
              stream_totals &totals, const pump_layout &layout) {
  r.cipher = &cipher;
  r.dir = dir;
  r.in_fd = in_fd;
  r.out = out;
  r.at = cipher_tell(cipher);
  r.totals = totals;

  // The calling thread reads the first chunk holding the turn to read, so
  // the workers it starts wait until it has counted them all. An input that
  // ends within the first chunk starts none.
  // Into the result's own file, a first chunk short by where the file
  // stands within a page puts every later write on page boundaries: no
  // write then shares a page with the next.
  std::size_t first_len = r.chunk;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (out.own_file && page > 0 && r.chunk > static_cast<std::size_t>(page) &&
      r.chunk % static_cast<std::size_t>(page) == 0) {
    const off_t pos = ::lseek(out.fd, 0, SEEK_CUR);
    if (pos > 0) first_len = r.chunk - static_cast<std::size_t>(pos % page);
  }
  r.reading = true;
  chunk_read first{0, r.at, read_full(in_fd, r.buffer(0), first_len)};
  if (first.got > 0) r.reach[0] = static_cast<std::size_t>(first.got);
  pthread_t thread[workers_max];
  worker_start starts[workers_max];
  int started = 0;
  if (first.got == static_cast<long long>(first_len))
    started = start_workers(r, r.buffers - 1, layout.thread_limit, thread, starts);
  pthread_mutex_lock(&r.lock);
  r.workers = started + 1;
  pthread_mutex_unlock(&r.lock);

  carry(r, 0, &first);
  for (int i = 0; i < started; ++i) pthread_join(thread[i], nullptr);
  if (r.read_failed || r.failed) return 1;
  totals = r.totals;
  cipher_seek(cipher, r.at);
  return 0;
}

// In place: a regular input into the result's own unnamed file on a memory
// file system. There the write of a new file is the allocation of its
// pages, one after the other under the file's lock; pages of a mapping are
// allocated by whichever thread touches them, all at once. So the result's
// length is set, and each worker takes one stripe of it: a chunk at a time
// it has the chunk's pages of a shared mapping of the result made present
// (an error then, such as a full file system, is returned rather than
// raised as a signal), reads the input straight into them, transforms them
// there and lets the mapping of them go again, so that no more than a
// chunk per worker is mapped at once. An unnamed file leaves nothing behind
// should the process end in between, when a chunk still holds plaintext.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Workers below which the in-place way does not pay: two share the
// allocation no better than one writer behind them does.
constexpr int in_place_workers_min = 3;

struct laid_stripe {
  const cipher_stream *cipher = nullptr;
  direction dir = direction::encrypt;
  int in_fd = -1;
  std::uint8_t *map = nullptr;  // the mapping, which starts at file offset map_at
  off_t map_at = 0;
  off_t out_from = 0;           // where the stripe starts in the result
  off_t in_from = 0;            // and in the input
  std::uint64_t len = 0;
  std::uint64_t stream_at = 0;  // stream offset of its first byte
  std::size_t chunk = 0;        // pieces end at multiples of it in the result
  std::uintptr_t page = 0;
  std::uint8_t crc = 0;         // of its plaintext, from a zero register
  int result = 0;               // 0 done, 1 failed, 2 to be redone the ordinary way
};

// True when the call to make pages present failed for want of the call
// itself (a kernel before 5.14, a filter that refuses it) rather than of
// room or memory: the ordinary way then does the work.
bool populate_refused() { return errno == EINVAL || errno == ENOSYS || errno == EPERM; }

void *lay_stripe(void *arg) {
  auto &s = *static_cast<laid_stripe *>(arg);
  for (std::uint64_t done = 0; done < s.len;) {
    const auto at = static_cast<std::uint64_t>(s.out_from) + done;
    std::uint64_t n = s.chunk - at % s.chunk;
    if (n > s.len - done) n = s.len - done;
    std::uint8_t *p = s.map + (static_cast<off_t>(at) - s.map_at);
    const std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(p) & ~(s.page - 1);
    const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(p) + n + s.page - 1) & ~(s.page - 1);
    void *pages = reinterpret_cast<void *>(lo);
    if (::madvise(pages, hi - lo, MADV_POPULATE_WRITE) != 0) {
      s.result = populate_refused() ? 2 : 1;
      return nullptr;
    }
    const long long got = pread_full(s.in_fd, p, static_cast<std::size_t>(n), s.in_from + static_cast<off_t>(done));
    if (got != static_cast<long long>(n)) {
      s.result = got < 0 ? 1 : 2;
      return nullptr;
    }
    s.crc = transform_at(*s.cipher, s.dir, p, static_cast<std::size_t>(n), s.stream_at + done, s.crc);
    (void)::madvise(pages, hi - lo, MADV_DONTNEED);
    done += n;
  }
  return nullptr;
}

// A mapping of a file's range, undone at the end of its scope.
struct file_mapping {
  void *at = MAP_FAILED;
  std::size_t len = 0;
  file_mapping(int fd, off_t offset, std::size_t n)
      : at(::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset)), len(n) {}
  file_mapping(const file_mapping &) = delete;
  file_mapping &operator=(const file_mapping &) = delete;
  ~file_mapping() {
    if (at != MAP_FAILED) ::munmap(at, len);
  }
};

// What a regular input holds from where its descriptor stands: its
// position, its size, and the bytes between (0 for any other input).
struct regular_rest {
  off_t at = 0;
  off_t size = 0;
  std::uint64_t left = 0;
};

regular_rest rest_of(int fd) {
  struct stat st;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= at) return {};
  return {at, st.st_size, static_cast<std::uint64_t>(st.st_size - at)};
}

// True when `out_fd` is an unnamed regular file on a memory file system,
// open for reading and writing, that ends where it stands.
bool lays_in_place(int out_fd, off_t out_at) {
  struct statfs fs;
  struct stat st;
  if (::fstatfs(out_fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return false;
  if (::fstat(out_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0 || st.st_size != out_at) return false;
  const int flags = ::fcntl(out_fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDWR && (flags & O_APPEND) == 0;
}

// Lays `head`, then the regular input from where it stands to its end, in
// place into the result (see above). Returns 0 when done, as pump, 1 on an
// error, and 2 when the in-place way is not taken or the input's length
// changed while read; then nothing has moved: `head`, the descriptors'
// positions, the result's length, the stream and `totals` are as they were.
int pump_in_place(int in_fd, const std::uint8_t *head, std::size_t head_len, int out_fd, cipher_stream &cipher,
                  direction dir, stream_totals &totals, const pump_layout &layout, std::size_t chunk) {
  int workers = workers_for(layout);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (workers < in_place_workers_min || page_size <= 0 || chunk % static_cast<std::size_t>(page_size) != 0) return 2;
  const regular_rest in = rest_of(in_fd);
  const off_t in_at = in.at;
  const off_t out_at = ::lseek(out_fd, 0, SEEK_CUR);
  if (out_at < 0) return 2;
  const std::uint64_t len = in.left;
  if (len < static_cast<std::uint64_t>(workers) * chunk || !lays_in_place(out_fd, out_at)) return 2;
  const std::uint64_t total = head_len + len;
  if (total > static_cast<std::uint64_t>(INT64_MAX - out_at) || total > SIZE_MAX / 2) return 2;
  const off_t end = out_at + static_cast<off_t>(total);
  const off_t map_at = out_at & ~static_cast<off_t>(page_size - 1);
  // Past the process's file size limit, setting the length would raise
  // SIGXFSZ on the calling thread; the ordinary writes meet the limit as
  // an error of the call instead.
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
      (limit.rlim_cur != RLIM_INFINITY && static_cast<std::uint64_t>(end) > limit.rlim_cur))
    return 2;
  if (::ftruncate(out_fd, end) != 0) return 2;
  file_mapping map(out_fd, map_at, static_cast<std::size_t>(end - map_at));
  // From here on an error is the result's, and leaves it to be discarded.
  const auto gone_back = [&] { return ::ftruncate(out_fd, out_at) == 0 ? 2 : 1; };
  if (map.at == MAP_FAILED) return gone_back();
  auto *base = static_cast<std::uint8_t *>(map.at);
  const std::uint64_t stream_at = cipher_tell(cipher);

  std::uint8_t crc = totals.crc;
  if (head_len > 0) {
    std::uint8_t *p = base + (out_at - map_at);
    const std::size_t pages = static_cast<std::size_t>(out_at - map_at) + head_len;
    if (::madvise(base, pages, MADV_POPULATE_WRITE) != 0) return populate_refused() ? gone_back() : 1;
    std::memcpy(p, head, head_len);
    crc = crc8_combine(crc, transform_at(cipher, dir, p, head_len, stream_at, 0), head_len);
    (void)::madvise(base, pages, MADV_DONTNEED);
  }

  // One stripe per worker, each ending at a multiple of a chunk in the
  // result, so that no two share a page.
  laid_stripe parts[workers_max];
  const off_t from = out_at + static_cast<off_t>(head_len);
  off_t cut = from;
  for (int i = 0; i < workers; ++i) {
    off_t next = end;
    if (i + 1 < workers) {
      const auto share = static_cast<off_t>(len / static_cast<unsigned>(workers) * static_cast<unsigned>(i + 1));
      const auto c = static_cast<off_t>(chunk);
      next = (from + share + c - 1) / c * c;
      if (next > end) next = end;
      if (next < cut) next = cut;
    }
    laid_stripe &s = parts[i];
    s.cipher = &cipher;
    s.dir = dir;
    s.in_fd = in_fd;
    s.map = base;
    s.map_at = map_at;
    s.out_from = cut;
    s.in_from = in_at + (cut - from);
    s.len = static_cast<std::uint64_t>(next - cut);
    s.stream_at = stream_at + head_len + static_cast<std::uint64_t>(cut - from);
    s.chunk = chunk;
    s.page = static_cast<std::uintptr_t>(page_size);
    cut = next;
  }
  run_parts(lay_stripe, parts, workers, layout.thread_limit);

  bool redo = false;  // an input that ended early, or pages that could not be made present
  for (int i = 0; i < workers; ++i) {
    if (parts[i].result == 1) return 1;
    redo = redo || parts[i].result == 2;
    crc = crc8_combine(crc, parts[i].crc, parts[i].len);
  }
  // An input that grew while read goes on past the length it had.
  std::uint8_t more;
  const long long past = redo ? 0 : pread_full(in_fd, &more, 1, in.size);
  if (past < 0) return 1;
  if (redo || past > 0) return gone_back();
  if (::lseek(out_fd, end, SEEK_SET) < 0 || ::lseek(in_fd, in.size, SEEK_SET) < 0) return 1;
  totals.crc = crc;
  totals.size += total;
  cipher_seek(cipher, stream_at + total);
  return 0;
}

// On ext4 the room for a result of known length is taken before it is
// written, as one unwritten extent past the file's end: its writes then
// find their blocks allocated rather than reserving them a page at a time.
// Returns the end of the room taken, or 0 when none was (another file
// system, an input of unknown length, no room: the writes go on as ever).
off_t reserve_room(int in_fd, std::size_t head_len, int out_fd, std::size_t chunk) {
  struct statfs fs;
  if (::fstatfs(out_fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) return 0;
  const regular_rest in = rest_of(in_fd);
  const off_t out_at = ::lseek(out_fd, 0, SEEK_CUR);
  if (out_at < 0 || in.left < 2 * static_cast<std::uint64_t>(chunk)) return 0;
  const off_t len = static_cast<off_t>(head_len + in.left);
  if (len > INT64_MAX - out_at) return 0;
  if (::fallocate(out_fd, FALLOC_FL_KEEP_SIZE, out_at, len) != 0) {
    // Short of room, ext4 keeps what it could take: cutting the file at
    // its own length gives that back.
    struct stat now;
    if (::fstat(out_fd, &now) == 0) {
      [[maybe_unused]] const int cut = ::ftruncate(out_fd, now.st_size);
    }
    return 0;
  }
  return out_at + len;
}

// The ordinary way: every byte written to the sink in stream order.
int pump_written(int in_fd, std::uint8_t *head, std::size_t head_len, const pump_sink &out, cipher_stream &cipher,
                 direction dir, stream_totals &totals, const pump_layout &layout, std::size_t chunk) {
  (void)::posix_fadvise(in_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  widen_pipe(in_fd, chunk);
  if (out.fd >= 0) widen_pipe(out.fd, chunk);
  if (head_len > 0) {
    std::uint64_t at = cipher_tell(cipher);
    totals.crc = transform_at(cipher, dir, head, head_len, at, totals.crc);
    totals.size += head_len;
    cipher_seek(cipher, at + head_len);
    if (sink_write(out, head, head_len) != 0) return 1;
  }

  int workers = workers_for(layout);
  {
    relay r(chunk, workers);
    if (r.buffers > 0) return carry_all(r, in_fd, out, cipher, dir, totals, layout);
  }
  relay r(chunk, 1);  // short of memory: one buffer, no threads
  if (r.buffers == 0) return 1;
  return carry_all(r, in_fd, out, cipher, dir, totals, layout);
}

}  // namespace

int pump(int in_fd, std::uint8_t *head, std::size_t head_len, const pump_sink &out, cipher_stream &cipher,
         direction dir, stream_totals &totals, const pump_layout &layout) {
  const std::size_t chunk = layout.chunk > 0 ? layout.chunk : pump_layout{}.chunk;
  if (!out.own_file || out.fd < 0) return pump_written(in_fd, head, head_len, out, cipher, dir, totals, layout, chunk);
  const int laid = pump_in_place(in_fd, head, head_len, out.fd, cipher, dir, totals, layout, chunk);
  if (laid != 2) return laid;
  const off_t room = reserve_room(in_fd, head_len, out.fd, chunk);
  const int failed = pump_written(in_fd, head, head_len, out, cipher, dir, totals, layout, chunk);
  // An input that was shorter than its size leaves room past the result's
  // end: cutting the file at its own length gives it back.
  if (failed == 0 && room > 0) {
    const off_t end = ::lseek(out.fd, 0, SEEK_CUR);
    if (end < 0 || (end < room && ::ftruncate(out.fd, end) != 0)) return 1;
  }
  return failed;
}

}  // namespace oskel

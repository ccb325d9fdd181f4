// The data path. The stream is cut into chunks that each know their offset:
// the table's movement does not depend on the data, so a chunk can be
// transformed wherever it stands, and its checksum, taken from a zero
// register, joins the running one by its length alone. The calling thread
// reads chunks into a ring of slots, a few worker threads transform them in
// any order, and a writer thread writes them in order, joins their checksums
// and frees their slots.
//
// Waits are few: a full ring lets the reader sleep until half of it is free,
// and the writer, which gathers every ready chunk that lies after the one it
// writes into one call, is woken only for the chunk it waits for. An input
// that fits in one chunk, a machine with one CPU, or a thread that cannot be
// started takes the same steps one after the other on the calling thread.
#include "userfile/pipeline.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <memory>
#include <new>

#include "sysio/sysio.h"

namespace oskel {

namespace {

constexpr std::size_t ring_bytes = std::size_t{4} << 20;
constexpr std::size_t slots_max = 64;
constexpr int workers_max = 4;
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

// One step of the path without threads: transform, count, write.
int pass(cipher_stream &cipher, direction dir, std::uint8_t *data, std::size_t n, int out_fd,
         stream_totals &t) {
  std::uint64_t at = cipher_tell(cipher);
  t.crc = transform_at(cipher, dir, data, n, at, t.crc);
  t.size += n;
  cipher_seek(cipher, at + n);
  return write_full(out_fd, data, n);
}

// The ring's memory, wiped (it held plaintext) as far as it was used.
struct ring_memory {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t used = 0;
  explicit ring_memory(std::size_t n) : data(new (std::nothrow) std::uint8_t[n]) {}
  ring_memory(const ring_memory &) = delete;
  ring_memory &operator=(const ring_memory &) = delete;
  ~ring_memory() {
    if (data) wipe(data.get(), used);
  }
};

struct slot {
  std::uint8_t *data;
  std::size_t len;
  std::uint64_t at;  // stream offset of its first byte
  std::uint8_t crc;  // checksum of its plaintext from a zero register
  bool ready;        // transformed, not yet written
};

// Counts run on for the whole stream; chunk k sits in slot k % slots.
struct ring {
  const cipher_stream *cipher;
  direction dir;
  int out_fd;
  std::size_t chunk, slots, refill;
  slot slot_of[slots_max];

  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t to_reader = PTHREAD_COND_INITIALIZER;
  pthread_cond_t to_workers = PTHREAD_COND_INITIALIZER;
  pthread_cond_t to_writer = PTHREAD_COND_INITIALIZER;
  std::size_t filled = 0;       // chunks read
  std::size_t claimed = 0;      // chunks a worker has taken
  std::size_t written = 0;      // chunks written
  bool end = false;             // no more chunks will come, or the threads must stop
  bool failed = false;          // a write failed: every stage stops
  bool reader_waiting = false;  // the reader sleeps until `refill` slots are free

  stream_totals totals;  // the writer's, in stream order
};

void *worker(void *arg) {
  ring &r = *static_cast<ring *>(arg);
  pthread_mutex_lock(&r.lock);
  for (;;) {
    while (r.claimed == r.filled && !r.end && !r.failed) pthread_cond_wait(&r.to_workers, &r.lock);
    if (r.failed || r.claimed == r.filled) break;
    std::size_t k = r.claimed++;
    slot &s = r.slot_of[k % r.slots];
    pthread_mutex_unlock(&r.lock);
    s.crc = transform_at(*r.cipher, r.dir, s.data, s.len, s.at, 0);
    pthread_mutex_lock(&r.lock);
    s.ready = true;
    if (k == r.written) pthread_cond_signal(&r.to_writer);
  }
  pthread_mutex_unlock(&r.lock);
  return nullptr;
}

void *writer(void *arg) {
  ring &r = *static_cast<ring *>(arg);
  pthread_mutex_lock(&r.lock);
  for (;;) {
    while (!r.failed && !(r.written < r.filled && r.slot_of[r.written % r.slots].ready) &&
           !(r.end && r.written == r.filled))
      pthread_cond_wait(&r.to_writer, &r.lock);
    if (r.failed || r.written == r.filled) break;
    // The ready chunks that follow up to the end of the ring lie one after
    // the other in memory (only a short chunk breaks the run): one write.
    const std::size_t first = r.written % r.slots;
    std::size_t count = 1;
    while (r.written + count < r.filled && first + count < r.slots && r.slot_of[first + count].ready &&
           r.slot_of[first + count - 1].len == r.chunk)
      ++count;
    pthread_mutex_unlock(&r.lock);

    std::size_t bytes = 0;
    for (std::size_t i = first; i < first + count; ++i) {
      const slot &s = r.slot_of[i];
      r.totals.crc = crc8_combine(r.totals.crc, s.crc, s.len);
      r.totals.size += s.len;
      bytes += s.len;
    }
    bool bad = write_full(r.out_fd, r.slot_of[first].data, bytes) != 0;

    pthread_mutex_lock(&r.lock);
    for (std::size_t i = first; i < first + count; ++i) r.slot_of[i].ready = false;
    r.written += count;
    if (bad) {
      r.failed = true;
      pthread_cond_broadcast(&r.to_workers);
      pthread_cond_signal(&r.to_reader);
    } else if (r.reader_waiting && r.filled - r.written <= r.slots - r.refill) {
      pthread_cond_signal(&r.to_reader);
    }
  }
  pthread_mutex_unlock(&r.lock);
  return nullptr;
}

// Transform threads for the CPUs this process may run on: the reader and
// the writer take about one each.
int default_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return workers_max;
  int cpus = CPU_COUNT(&set);
  if (cpus < 2) return 0;
  int w = cpus - 2;
  return w < 1 ? 1 : w > workers_max ? workers_max : w;
}

// Threads of one run: all started with every signal blocked (signals reach
// the calling thread, whose handler cleans up as in a run without threads),
// and all joined by stop_all.
struct crew {
  pthread_t thread[workers_max + 1];
  int started = 0;
};

bool start(crew &c, int limit, void *(*fn)(void *), ring &r) {
  if (limit >= 0 && c.started >= limit) return false;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  bool ok = pthread_create(&c.thread[c.started], nullptr, fn, &r) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (ok) ++c.started;
  return ok;
}

void stop_all(crew &c, ring &r) {
  pthread_mutex_lock(&r.lock);
  r.end = true;
  pthread_cond_broadcast(&r.to_workers);
  pthread_cond_broadcast(&r.to_writer);
  pthread_mutex_unlock(&r.lock);
  for (int i = 0; i < c.started; ++i) pthread_join(c.thread[i], nullptr);
  c.started = 0;
}

// The path without threads, from `len` bytes already in `buf`.
int pump_alone(int in_fd, std::uint8_t *buf, std::size_t cap, std::size_t len, int out_fd,
               cipher_stream &cipher, direction dir, stream_totals &t) {
  for (;;) {
    if (len > 0 && pass(cipher, dir, buf, len, out_fd, t) != 0) return 1;
    long long got = read_full(in_fd, buf, cap);
    if (got < 0) return 1;
    if (got == 0) return 0;
    len = static_cast<std::size_t>(got);
  }
}

}  // namespace

int pump(int in_fd, std::uint8_t *head, std::size_t head_len, int out_fd, cipher_stream &cipher,
         direction dir, stream_totals &totals, const pump_layout &layout) {
  (void)::posix_fadvise(in_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (head_len > 0 && pass(cipher, dir, head, head_len, out_fd, totals) != 0) return 1;

  const std::size_t chunk = layout.chunk > 0 ? layout.chunk : pump_layout{}.chunk;
  const int workers = layout.workers < 0 ? default_workers()
                      : layout.workers > workers_max ? workers_max
                                                     : layout.workers;
  std::size_t slots = layout.slots > 0 ? layout.slots : ring_bytes / chunk;
  if (slots < static_cast<std::size_t>(workers) + 3) slots = static_cast<std::size_t>(workers) + 3;
  if (slots > slots_max) slots = slots_max;

  ring_memory mem(slots * chunk);
  if (!mem.data) {
    // Too little memory for the ring: one chunk, one step after another.
    ring_memory one(chunk);
    if (!one.data) return 1;
    one.used = chunk;
    return pump_alone(in_fd, one.data.get(), chunk, 0, out_fd, cipher, dir, totals);
  }

  // The first chunk decides: an input that ends within it needs no threads.
  long long got = read_full(in_fd, mem.data.get(), chunk);
  if (got < 0) return 1;
  mem.used = static_cast<std::size_t>(got);
  auto first = static_cast<std::size_t>(got);
  if (first < chunk || workers == 0)
    return pump_alone(in_fd, mem.data.get(), chunk, first, out_fd, cipher, dir, totals);

  ring r;
  r.cipher = &cipher;
  r.dir = dir;
  r.out_fd = out_fd;
  r.chunk = chunk;
  r.slots = slots;
  r.refill = slots / 2;
  r.totals = totals;
  for (std::size_t i = 0; i < slots; ++i) r.slot_of[i] = slot{mem.data.get() + i * chunk, 0, 0, 0, false};

  crew c;
  bool all_started = start(c, layout.thread_limit, writer, r);
  for (int i = 0; i < workers && all_started; ++i) all_started = start(c, layout.thread_limit, worker, r);
  if (!all_started) {
    stop_all(c, r);
    return pump_alone(in_fd, mem.data.get(), chunk, first, out_fd, cipher, dir, totals);
  }

  std::uint64_t at = cipher_tell(cipher);
  bool read_failed = false;
  for (std::size_t len = first;;) {
    slot &s = r.slot_of[r.filled % slots];  // only this thread changes `filled`
    s.len = len;
    s.at = at;
    at += len;
    pthread_mutex_lock(&r.lock);
    ++r.filled;
    pthread_cond_signal(&r.to_workers);
    if (r.filled - r.written == slots) {
      r.reader_waiting = true;
      while (r.filled - r.written > slots - r.refill && !r.failed) pthread_cond_wait(&r.to_reader, &r.lock);
      r.reader_waiting = false;
    }
    bool stop = r.failed;
    pthread_mutex_unlock(&r.lock);
    if (stop) break;

    std::uint8_t *next = r.slot_of[r.filled % slots].data;
    got = read_full(in_fd, next, chunk);
    if (got <= 0) {
      read_failed = got < 0;
      break;
    }
    len = static_cast<std::size_t>(got);
    std::size_t reach = static_cast<std::size_t>(next - mem.data.get()) + len;
    if (reach > mem.used) mem.used = reach;
  }

  stop_all(c, r);
  if (read_failed || r.failed) return 1;
  totals = r.totals;
  cipher_seek(cipher, at);
  return 0;
}

}  // namespace oskel

// The ordered way (pump_way::ordered): a few workers carry one chunk each
// through read, transform and write, the writes in stream order; how they
// share the stream is told in docs/performance.md#the-ordered-writes, and
// each step below where it is taken.
#include <fcntl.h>
#include <pthread.h>

#include "sysio/io.h"
#include "sysio/pipes.h"
#include "sysio/secrets.h"
#include "sysio/threads.h"
#include "userfile/sink.h"
#include "userfile/ways.h"

namespace oskel {

namespace {

// Of fewer workers than this, one that has written another's chunk leaves
// the next to its owner and goes back to reading.
constexpr int writer_keeps_writing_min = 3;

// ====== What the workers share ======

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
  std::size_t lead = 0;    // bytes before each chunk's data in its buffer
  std::size_t stride = 0;  // bytes from one buffer to the next
  block_buffer mem;  // one buffer per worker; worker i's chunk at i * stride + lead
  int buffers = 0;   // buffers `mem` holds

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

  relay(std::size_t chunk_size, std::size_t lead_bytes, int count)
      : chunk(chunk_size), lead(lead_bytes), stride(chunk_size + (lead_bytes > 0 ? alias_period : 0)),
        mem(stride * static_cast<std::size_t>(count)) {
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
      if (reach[i] > 0) used = static_cast<std::size_t>(i) * stride + lead + reach[i];
    mem.used = used;
    for (auto &t : turn) pthread_cond_destroy(&t);
  }
  std::uint8_t *buffer(int i) { return mem.data.get() + static_cast<std::size_t>(i) * stride + lead; }
};

// ====== Reading, writing in turn ======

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
    if (wrote && o != self && r.workers < writer_keeps_writing_min) {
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

// ====== Workers ======

struct worker_start {
  relay *r;
  int self;
};

void *worker(void *arg) {
  auto *w = static_cast<worker_start *>(arg);
  carry(*w->r, w->self, nullptr);
  return nullptr;
}

// The run after the head: the calling thread and the workers it starts
// carry every chunk through.
way_result carry_all(relay &r, const pump_plan &plan, int in_fd, const pump_sink &out, cipher_stream &cipher,
                     direction dir, stream_totals &totals) {
  r.cipher = &cipher;
  r.dir = dir;
  r.in_fd = in_fd;
  r.out = out;
  r.at = cipher_tell(cipher);
  r.totals = totals;

  // The calling thread reads the first chunk holding the turn to read, so
  // the workers it starts wait until it has counted them all. An input that
  // ends within the first chunk starts none.
  const std::size_t first_len = plan.first_read < r.chunk ? plan.first_read : r.chunk;
  r.reading = true;
  chunk_read first{0, r.at, read_full(in_fd, r.buffer(0), first_len)};
  if (first.got > 0) r.reach[0] = static_cast<std::size_t>(first.got);
  pthread_t thread[workers_max];
  worker_start starts[workers_max];
  int wanted = first.got == static_cast<long long>(first_len) ? r.buffers - 1 : 0;
  if (plan.thread_limit >= 0 && wanted > plan.thread_limit) wanted = plan.thread_limit;
  for (int i = 0; i < wanted; ++i) starts[i] = worker_start{&r, i + 1};
  // Workers that cannot be started (only the run tells) leave fewer to share the stream.
  const int started = start_threads(thread, wanted, worker, starts);
  pthread_mutex_lock(&r.lock);
  r.workers = started + 1;
  pthread_mutex_unlock(&r.lock);

  carry(r, 0, &first);
  join_threads(thread, started);
  if (r.read_failed || r.failed) return way_result::failed;
  totals = r.totals;
  cipher_seek(cipher, r.at);
  return way_result::done;
}

}  // namespace

// ====== The ordered way ======

way_result pump_ordered(const pump_plan &plan, int in_fd, std::uint8_t *head, std::size_t head_len,
                        const pump_sink &out, cipher_stream &cipher, direction dir, stream_totals &totals) {
  (void)::posix_fadvise(in_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  widen_pipe(in_fd, plan.chunk);
  if (out.fd >= 0) widen_pipe(out.fd, plan.chunk);
  if (head_len > 0) {
    std::uint64_t at = cipher_tell(cipher);
    totals.crc = transform_at(cipher, dir, head, head_len, at, totals.crc);
    totals.size += head_len;
    cipher_seek(cipher, at + head_len);
    if (sink_write(out, head, head_len) != 0) return way_result::failed;
  }
  {
    relay r(plan.chunk, plan.lead, plan.workers);
    if (r.buffers > 0) return carry_all(r, plan, in_fd, out, cipher, dir, totals);
  }
  relay r(plan.chunk, plan.lead, 1);  // short of memory: one buffer, no threads
  if (r.buffers == 0) return way_result::failed;
  return carry_all(r, plan, in_fd, out, cipher, dir, totals);
}

}  // namespace oskel

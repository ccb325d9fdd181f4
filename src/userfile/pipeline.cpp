// Reading and computing overlap with writing: the calling thread reads a
// block and runs the checksum and the cipher over it while a writer thread
// writes the blocks before it, through a small ring of buffers. Memory stays
// a few blocks whatever the size of the input. Should no thread be had, the
// same steps run one after the other.
#include "userfile/pipeline.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <new>

#include "sysio/sysio.h"
#include "userfile/files.h"

namespace oskel {

namespace {

constexpr std::size_t ring_slots = 4;

void transform(cipher_stream &cipher, direction dir, std::uint8_t *data, std::size_t n, stream_totals &t) {
  if (dir == direction::encrypt) {
    t.crc = crc8_update(t.crc, data, n);
    cipher_encrypt(cipher, data, data, n);
  } else {
    cipher_decrypt(cipher, data, data, n);
    t.crc = crc8_update(t.crc, data, n);
  }
  t.size += n;
}

struct ring {
  std::uint8_t *slot[ring_slots];
  std::size_t len[ring_slots];
  std::size_t filled = 0;   // blocks handed to the writer
  std::size_t written = 0;  // blocks the writer is done with
  bool done = false;        // no more blocks will come
  bool failed = false;      // a write failed
  int out_fd;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
};

void *writer(void *arg) {
  auto &r = *static_cast<ring *>(arg);
  pthread_mutex_lock(&r.lock);
  for (;;) {
    while (r.written == r.filled && !r.done) pthread_cond_wait(&r.changed, &r.lock);
    if (r.written == r.filled) break;
    // The ready blocks up to the end of the ring lie one after the other
    // (only the last block of the input can be short): one write takes them.
    std::size_t i = r.written % ring_slots;
    std::size_t count = 1, bytes = r.len[i];
    while (count < r.filled - r.written && i + count < ring_slots && r.len[i + count - 1] == block_size)
      bytes += r.len[i + count++];
    pthread_mutex_unlock(&r.lock);
    bool failed = write_full(r.out_fd, r.slot[i], bytes) != 0;
    pthread_mutex_lock(&r.lock);
    r.written += count;
    if (failed) {
      r.failed = true;
      r.done = true;
      r.written = r.filled;
    }
    pthread_cond_broadcast(&r.changed);
  }
  pthread_mutex_unlock(&r.lock);
  return nullptr;
}

int pump_alone(int in_fd, int out_fd, cipher_stream &cipher, direction dir, stream_totals &t) {
  block_buffer buf(block_size);
  if (!buf.data) return 1;
  for (;;) {
    long long got = read_full(in_fd, buf.data.get(), buf.size);
    if (got < 0) return 1;
    if (got == 0) return 0;
    auto n = static_cast<std::size_t>(got);
    transform(cipher, dir, buf.data.get(), n, t);
    if (write_full(out_fd, buf.data.get(), n) != 0) return 1;
  }
}

// The writer thread takes no signals: they reach the calling thread, whose
// handler cleans up as in a run without threads.
bool start_writer(pthread_t &thread, ring &r) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  bool started = pthread_create(&thread, nullptr, writer, &r) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

}  // namespace

int pump(int in_fd, std::uint8_t *head, std::size_t head_len, int out_fd, cipher_stream &cipher,
         direction dir, stream_totals &totals) {
  (void)::posix_fadvise(in_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (head_len > 0) {
    transform(cipher, dir, head, head_len, totals);
    if (write_full(out_fd, head, head_len) != 0) return 1;
  }

  block_buffer buffers(ring_slots * block_size);
  ring r;
  r.out_fd = out_fd;
  pthread_t thread;
  if (!buffers.data || !start_writer(thread, r)) return pump_alone(in_fd, out_fd, cipher, dir, totals);
  for (std::size_t i = 0; i < ring_slots; ++i) r.slot[i] = buffers.data.get() + i * block_size;

  bool read_failed = false;
  for (;;) {
    pthread_mutex_lock(&r.lock);
    while (r.filled - r.written == ring_slots && !r.failed) pthread_cond_wait(&r.changed, &r.lock);
    bool stop = r.failed;
    pthread_mutex_unlock(&r.lock);
    if (stop) break;

    std::size_t i = r.filled % ring_slots;
    long long got = read_full(in_fd, r.slot[i], block_size);
    if (got <= 0) {
      read_failed = got < 0;
      break;
    }
    auto n = static_cast<std::size_t>(got);
    transform(cipher, dir, r.slot[i], n, totals);

    pthread_mutex_lock(&r.lock);
    r.len[i] = n;
    ++r.filled;
    pthread_cond_broadcast(&r.changed);
    pthread_mutex_unlock(&r.lock);
  }

  pthread_mutex_lock(&r.lock);
  r.done = true;
  pthread_cond_broadcast(&r.changed);
  pthread_mutex_unlock(&r.lock);
  pthread_join(thread, nullptr);
  return read_failed || r.failed ? 1 : 0;
}

}  // namespace oskel

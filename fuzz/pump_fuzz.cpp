// The data path against the literal steps: bytes already read and then an
// input read in chunks of any size by up to four workers, from a file, or
// from a pipe or a socket that a thread feeds in short pieces, starting at
// any stream offset, both ways. The output must be the literal steps' bytes
// in order, the totals their checksum and length, and the stream must end
// where the bytes did. An input that cannot be read or an output that cannot
// be written fails the call, and every worker ends. From a file, the output
// may also be an unnamed file of its own on /dev/shm behind a few bytes
// already in it, which pump may lay in place.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "draw.h"
#include "harness.h"
#include "model.h"
#include "cipher/cipher.h"
#include "userfile/pipeline.h"

namespace {

using harness::check;

int in_file = -1, out_file = -1;

enum source { file, pipe_fed, socket_fed, unreadable, unwritable };

// Writes `bytes` to `fd` in pieces of 1 to `most` bytes, then closes it.
void feed(int fd, bool socket, std::string bytes, std::size_t most, std::uint64_t seed) {
  draw::generator g{seed | 1};
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t n = 1 + g.next() % most;
    if (n > bytes.size() - done) n = bytes.size() - done;
    ssize_t w = socket ? ::send(fd, bytes.data() + done, n, MSG_NOSIGNAL) : ::write(fd, bytes.data() + done, n);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

// The file's bytes, when it holds `n` of them; one more shows a longer file.
std::string contents(int fd, std::size_t n) {
  std::string s(n + 1, '\0');
  std::size_t got = 0;
  while (got < s.size()) {
    ssize_t r = ::pread(fd, s.data() + got, s.size() - got, static_cast<off_t>(got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  s.resize(got);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ::signal(SIGPIPE, SIG_IGN);
  in_file = ::memfd_create("pump-in", MFD_CLOEXEC);
  out_file = ::memfd_create("pump-out", MFD_CLOEXEC);
  if (in_file < 0 || out_file < 0) harness::fail("no memory files");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  harness::reader in{data, size};
  const model::table k = draw::table(in);
  const bool encrypt = in.byte() & 1;
  const std::uint64_t start = draw::scaled(in);
  std::size_t n = draw::length(in);
  std::size_t head_len = draw::u16(in) % (n + 1);
  const std::uint8_t chunk_scale = in.byte();
  const std::uint16_t chunk_pick = draw::u16(in);
  const std::size_t chunk = chunk_scale % 3 == 0   ? 1 + chunk_pick % 16
                            : chunk_scale % 3 == 1 ? 1 + chunk_pick % 700
                                                   : 4096 + chunk_pick % 12288;
  // Every chunk is handed from worker to worker: at most 64 of them keep a
  // run short and still give every worker many turns.
  n = std::min(n, chunk * 64);
  head_len = std::min(head_len, n);
  oskel::pump_layout layout;
  layout.chunk = chunk;
  layout.threads = in.byte() % 4;
  const std::uint8_t limit = in.byte();
  layout.thread_limit = limit & 0x80 ? -1 : limit % 4;
  const std::uint8_t how = in.byte();
  const source src = how % 16 == 15 ? unreadable : how % 16 == 14 ? unwritable : static_cast<source>(how % 3);
  // Its own file, with the chunk a whole number of pages where it is large.
  bool own = src == file && (how & 0x80) != 0;
  const std::size_t before = own ? static_cast<std::size_t>(start % 4099) : 0;
  if (own && chunk >= 4096) layout.chunk = (chunk + 4095) / 4096 * 4096;
  // Laid in place, each worker takes a stripe of whole chunks: a longer run
  // gives every stripe several of them.
  if (own) n = std::min(n * 6, layout.chunk * 64);
  // Short pieces, but not so many that the run is all switching between
  // the feeder and the reader: at most about 32 writes on average.
  const std::size_t piece_most = std::max<std::size_t>(1 + in.byte() % 200, n / 16);
  const std::string text = draw::bytes(in, n, size * 0xD1B54A32D192ED03ull + start);

  oskel::key_table table;
  std::copy(k.begin(), k.end(), table.begin());
  oskel::cipher_stream_ptr s = oskel::cipher_open(table);
  check(s != nullptr, "no stream");
  oskel::cipher_seek(*s, start);

  std::vector<std::uint8_t> head(text.begin(), text.begin() + static_cast<long>(head_len));
  const std::string rest = text.substr(head_len);
  int in_fd = in_file, out_fd = out_file;
  int spare[2] = {-1, -1};
  std::thread feeder;
  check(::ftruncate(out_file, 0) == 0, "output not emptied");
  if (src == file) {
    check(::ftruncate(in_file, 0) == 0 && ::pwrite(in_file, rest.data(), rest.size(), 0) == static_cast<ssize_t>(rest.size()),
          "input not written");
    check(::lseek(in_file, 0, SEEK_SET) == 0, "input not rewound");
  } else if (src == pipe_fed || src == socket_fed) {
    int fds[2];
    const int made = src == pipe_fed ? ::pipe2(fds, O_CLOEXEC) : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    check(made == 0, "no pipe or socket");
    in_fd = fds[0];
    feeder = std::thread(feed, fds[1], src == socket_fed, rest, piece_most, start ^ n);
  } else {
    check(::pipe2(spare, O_CLOEXEC) == 0, "no pipe");
    // The wrong end of a pipe: reading or writing it fails at once.
    if (src == unreadable) in_fd = spare[1];
    else out_fd = spare[0];
    check(::ftruncate(in_file, 0) == 0 && ::pwrite(in_file, rest.data(), rest.size(), 0) == static_cast<ssize_t>(rest.size()),
          "input not written");
    check(::lseek(in_file, 0, SEEK_SET) == 0, "input not rewound");
  }
  check(::lseek(out_file, 0, SEEK_SET) == 0, "output not rewound");
  int own_fd = -1;
  if (own) own_fd = ::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  own = own_fd >= 0;  // without /dev/shm, the shared output as ever
  if (own) {
    const std::string bytes_before(before, 'h');
    check(::write(own_fd, bytes_before.data(), before) == static_cast<ssize_t>(before), "output's start not written");
    out_fd = own_fd;
  }

  oskel::stream_totals totals;
  const int result = oskel::pump(in_fd, head.data(), head.size(), oskel::pump_sink{out_fd, nullptr, nullptr, own}, *s,
                                 encrypt ? oskel::direction::encrypt : oskel::direction::decrypt, totals, layout);
  if (in_fd != in_file && in_fd != spare[1]) ::close(in_fd);
  if (feeder.joinable()) feeder.join();
  for (int fd : spare)
    if (fd >= 0) ::close(fd);

  if (src == unreadable) {
    check(result == 1, "an unreadable input did not fail");
    return 0;
  }
  if (src == unwritable) {
    // Nothing to write is no failure.
    check(result == (text.empty() ? 0 : 1), "an unwritable output gave the wrong result");
    return 0;
  }
  const model::table state = model::advanced(k, start);
  const std::string want = encrypt ? model::encrypt(state, text) : model::decrypt(state, text);
  check(result == 0, "the pump failed");
  if (own) {
    const std::string got = contents(own_fd, before + want.size());
    check(::lseek(own_fd, 0, SEEK_CUR) == static_cast<off_t>(before + want.size()), "the output stands elsewhere");
    check(::lseek(in_fd, 0, SEEK_CUR) == static_cast<off_t>(rest.size()), "the input stands elsewhere");
    ::close(own_fd);
    check(got == std::string(before, 'h') + want, "output of its own file differs from the literal steps");
  } else {
    check(contents(out_file, want.size()) == want, "output differs from the literal steps");
  }
  check(totals.crc == model::crc8(encrypt ? text : want), "checksum differs");
  check(totals.size == n, "length differs");
  check(oskel::cipher_tell(*s) == start + n, "the stream ends at another offset");
  return 0;
}

// The encryption command: a user file from an input file.
//
// The header goes first in the file but holds the checksum and the size of
// the input. Into a temporary file (any regular or new target) a regular
// input is read once: the header is written with the size the input has
// now, the ciphertext follows, and the header is written again over itself
// at the end (should the input change while read, the ciphertext is moved
// by the few bytes its size line gained or lost). An input whose length is
// known only at its end (a pipe) is held in memory while it fits in one
// block, which then needs no move; a longer one follows a header whose size
// line has the digits of what is written so far, and what is written moves
// one byte on each time the size line gains a digit (not at all below ten
// million bytes), in parts at once while the writes go on (growing.cpp),
// so the file never needs more room than the result; room taken ahead of
// the writes is given back at the end. A target written directly (standard output, a
// pipe) cannot be rewritten: a regular input is then read twice, once for
// the checksum (in parallel parts) and once for the ciphertext, and only an
// input that cannot be read again waits in the spool, from which the kernel
// hands it to the target.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher/cipher.h"
#include "credentials/credentials.h"
#include "messages/messages.h"
#include "sysio/call.h"
#include "sysio/command.h"
#include "sysio/io.h"
#include "sysio/output.h"
#include "sysio/process.h"
#include "sysio/secrets.h"
#include "oskel/userfile.h"
#include "userfile/files.h"
#include "userfile/format.h"
#include "userfile/growing.h"
#include "userfile/pipeline.h"

namespace oskel {

namespace {

// Moves the `n` bytes at `from` of the temporary file of `out` to `to`,
// within the file, in blocks taken from the end that is not overwritten first.
int move_within(out_file &out, off_t from, off_t to, std::uint64_t n, block_buffer &buf) {
  std::uint64_t done = 0;
  while (done < n) {
    std::size_t len = n - done < buf.size ? static_cast<std::size_t>(n - done) : buf.size;
    // Moving towards the start, the front goes first; towards the end, the back.
    off_t rel = static_cast<off_t>(to < from ? done : n - done - len);
    if (pread_full(out.fd, buf.data.get(), len, from + rel) != static_cast<long long>(len)) return 1;
    if (out_pwrite(out, buf.data.get(), len, to + rel) != 0) return 1;
    done += len;
  }
  return 0;
}

// Into a file that can be rewritten, from a regular input: one pass, behind
// a header for the size `expected`, fixed at the end. Where the size line
// comes out of another length (the input changed while read), the
// ciphertext is moved by that many bytes; it only grows the file unless the
// input shrank while read.
int encrypt_seekable(out_file &out, int in_fd, const data_ends &ends, cipher_stream &cipher,
                     const credentials &cred) {
  secret<char[header_max]> header;  // it holds the login and password
  std::size_t header_len = format_header(cred.login, cred.password, crc8_init, ends.in_left, header.value);
  if (out_write(out, header.value, header_len) != 0) return 1;

  stream_totals totals;
  const pump_plan plan = plan_pump(after_written(ends, header_len), 0);
  if (pump(plan, in_fd, nullptr, 0, to_target(out), cipher, direction::encrypt, totals) != 0) return 1;

  std::size_t final_len = format_header(cred.login, cred.password, totals.crc, totals.size, header.value);
  if (final_len != header_len) {
    block_buffer buf(block_size);
    if (!buf.data) return 1;
    off_t from = static_cast<off_t>(header_len), to = static_cast<off_t>(final_len);
    if (move_within(out, from, to, totals.size, buf) != 0) return 1;
    // Cutting a file's end back makes ext4 write it out: only where it shrank.
    if (to < from && ::ftruncate(out.fd, to + static_cast<off_t>(totals.size)) != 0) return 1;
  }
  if (out_pwrite(out, header.value, final_len, 0) != 0) return 1;
  return out_commit(out);
}

// Into a file that can be rewritten, from an input whose length is known
// only at its end.
int encrypt_stream(out_file &out, int in_fd, const data_ends &ends, cipher_stream &cipher,
                   const credentials &cred) {
  block_buffer first(pump_layout{}.chunk);
  if (!first.data) return 1;
  const long long got = read_full(in_fd, first.data.get(), first.size);
  if (got < 0) return 1;
  const auto head_len = static_cast<std::size_t>(got);
  secret<char[header_max]> header;
  if (head_len < first.size) {
    // The whole input is in memory: its header can go first.
    const std::uint8_t crc = crc8_update(crc8_init, first.data.get(), head_len);
    const std::size_t header_len = format_header(cred.login, cred.password, crc, head_len, header.value);
    cipher_encrypt(cipher, first.data.get(), first.data.get(), head_len);
    if (out_write(out, header.value, header_len) != 0 || out_write(out, first.data.get(), head_len) != 0) return 1;
    return out_commit(out);
  }
  // A longer one follows a header for the length it has at least.
  const std::size_t header_len = format_header(cred.login, cred.password, crc8_init, head_len, header.value);
  if (out_write(out, header.value, header_len) != 0) return 1;
  growing_file g;
  growing_start(g, out, ends, header_len, head_len, first);
  // The sink writes at places that move as the size line grows: to pump
  // the file is one written directly.
  data_ends through = ends;
  through.out = output_kind::direct;
  stream_totals totals;
  pump_plan plan = plan_pump(through, head_len, pump_layout{growing_chunk});
  plan.lead = buffer_lead(0, header_len + head_len);  // where the sink writes a chunk
  if (pump(plan, in_fd, first.data.get(), head_len, pump_sink{out.fd, growing_sink, &g},
           cipher, direction::encrypt, totals) != 0 ||
      growing_end(g) != 0)
    return 1;
  const std::size_t final_len = format_header(cred.login, cred.password, totals.crc, totals.size, header.value);
  if (final_len != static_cast<std::size_t>(g.data_at) || totals.size != g.written) return 1;
  if (out_pwrite(out, header.value, final_len, 0) != 0) return 1;
  return out_commit(out);
}

// Into a target written directly, from a regular input: the checksum pass,
// the header, then the ciphertext pass, as the file format asks.
int encrypt_twice(out_file &out, int in_fd, const data_ends &ends, cipher_stream &cipher,
                  const credentials &cred) {
  // The input starts where its descriptor stands (standard input may have
  // given its first lines to the dialogue).
  if (ends.in_at < 0) return 1;
  stream_totals sum;
  if (checksum_file(in_fd, ends, sum) != 0) return 1;
  secret<char[header_max]> header;
  std::size_t header_len = format_header(cred.login, cred.password, sum.crc, sum.size, header.value);
  if (out_write(out, header.value, header_len) != 0) return 1;
  stream_totals totals;
  if (pump(plan_pump(ends, 0), in_fd, nullptr, 0, to_target(out), cipher, direction::encrypt, totals) != 0) return 1;
  // An input that changed between the passes no longer matches its header.
  if (totals.size != sum.size || totals.crc != sum.crc) return 1;
  return out_commit(out);
}

int spool_sink(void *to, const std::uint8_t *data, std::size_t n) {
  return spool_write(*static_cast<spool *>(to), data, n);
}

// Into a target written directly, from an input that can be read only once:
// the ciphertext waits in the spool until its header is known.
int encrypt_spooled(out_file &out, int in_fd, const data_ends &ends, cipher_stream &cipher,
                    const credentials &cred) {
  spool held;
  if (spool_open(held) != 0) return 1;
  stream_totals totals;
  if (pump(plan_pump(ends, 0), in_fd, nullptr, 0, pump_sink{held.fd, spool_sink, &held}, cipher, direction::encrypt,
           totals) != 0)
    return 1;
  secret<char[header_max]> header;
  std::size_t header_len = format_header(cred.login, cred.password, totals.crc, totals.size, header.value);
  if (out_write(out, header.value, header_len) != 0) return 1;
  widen_pipe(out.fd, pump_layout{}.chunk);
  await_taken(out.fd);  // the header alone, so that the spool's pages are read from their starts
  const int sent = send_file(held.fd, 0, totals.size, out.fd);
  if (sent == 2) {
    block_buffer buf(block_size);
    if (!buf.data || copy_to(held.fd, 0, totals.size, out, buf) != 0) return 1;
  } else if (sent != 0) {
    return 1;
  }
  return out_commit(out);
}

// The ways a user file is written, by what its two ends are.
enum class encrypt_way {
  one_pass,  // a regular input into the result's own file: encrypt_seekable
  growing,   // an input of unknown length into the result's own file: encrypt_stream
  twice,     // a regular input into a target written directly: encrypt_twice
  spooled,   // an input of unknown length into a target written directly: encrypt_spooled
};

encrypt_way way_for(const data_ends &ends) {
  const bool regular = ends.in == input_kind::regular;
  if (ends.out == output_kind::own_file) return regular ? encrypt_way::one_pass : encrypt_way::growing;
  return regular ? encrypt_way::twice : encrypt_way::spooled;
}

int encrypt_into(out_file &out, int in_fd, const key_table &table, const credentials &cred) {
  const data_ends ends = measure_ends(in_fd, out);
  if (ends.unknown) return 1;
  cipher_stream_ptr cipher = cipher_open(table);
  if (!cipher) return 1;
  switch (way_for(ends)) {
    case encrypt_way::one_pass: return encrypt_seekable(out, in_fd, ends, *cipher, cred);
    case encrypt_way::growing: return encrypt_stream(out, in_fd, ends, *cipher, cred);
    case encrypt_way::twice: return encrypt_twice(out, in_fd, ends, *cipher, cred);
    case encrypt_way::spooled: break;
  }
  return encrypt_spooled(out, in_fd, ends, *cipher, cred);
}

}  // namespace

}  // namespace oskel

static int create_user(const char *sig_path, const char *user_path, const char *input_path) {
  using namespace oskel;
  keyed_command c(user_path);
  if (open_with_key(c, {{sig_path, file_role::input}, {user_path, file_role::target}, {input_path, file_role::data}}) != 0)
    return fail(msg_file_read);
  const int in = c.files.input[1].fd;
  out_file &out = c.files.out;

  // Any 256 bytes would do as a table, but one that is no permutation gives
  // a ciphertext that no one can decrypt (all zero, for a table of zeros):
  // most likely the arguments were swapped and some other file was named.
  if (!is_permutation(c.table.value)) return fail(msg_file_read);

  secret<credentials> cred;
  if (obtain_credentials(credential_use::create, cred.value) != 0) return 1;

  if (encrypt_into(out, in, c.table.value, cred.value) != 0) return fail(msg_file_read);
  return 0;
}

// Runs on a thread of the module's own, so that a host that jumps out of the
// call leaves nothing behind on its stack (sysio/call.h).
extern "C" int __create_user(const char *sig_path, const char *user_path, const char *input_path) {
  const char *args[] = {sig_path, user_path, input_path};
  return oskel::run_call(3, args, [](int, char **a) { return create_user(a[0], a[1], a[2]); });
}

// The encryption command: a user file from an input file. Its header goes
// first but holds the checksum and the size of the input; the ways of
// meeting that, by what the two ends are, are data_way's (plan.h).
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cipher/cipher.h"
#include "credentials/credentials.h"
#include "messages/messages.h"
#include "sysio/call.h"
#include "output/command.h"
#include "sysio/io.h"
#include "sysio/pipes.h"
#include "sysio/spool.h"
#include "output/output.h"
#include "sysio/secrets.h"
#include "oskel/userfile.h"
#include "userfile/files.h"
#include "userfile/format.h"
#include "userfile/growing.h"
#include "userfile/pipeline.h"
#include "userfile/plan.h"
#include "userfile/sink.h"

namespace oskel {

namespace {

// data_way::one_pass. Where the final size line comes out of another
// length (the input changed while read), the ciphertext is moved by that
// many bytes; it only grows the file unless the input shrank while read.
int encrypt_seekable(out_file &out, int in_fd, const data_plan &plan, cipher_stream &cipher,
                     const credentials &cred) {
  secret<char[header_max]> header;  // it holds the login and password
  const std::size_t header_len =
      format_header(cred.login, cred.password, crc8_init, plan.pump.ends.in_left, header.value);
  if (header_len != plan.header_len || out_write(out, header.value, header_len) != 0) return 1;

  stream_totals totals;
  if (pump(plan.pump, in_fd, nullptr, 0, to_target(out), cipher, direction::encrypt, totals) != 0) return 1;

  std::size_t final_len = format_header(cred.login, cred.password, totals.crc, totals.size, header.value);
  if (final_len != header_len) {
    block_buffer buf(block_size);
    if (!buf.data) return 1;
    off_t from = static_cast<off_t>(header_len), to = static_cast<off_t>(final_len);
    if (move_bytes(out.fd, from, to, totals.size, buf) != 0) return 1;
    // Cutting a file's end back makes ext4 write it out: only where it shrank.
    if (to < from && ::ftruncate(out.fd, to + static_cast<off_t>(totals.size)) != 0) return 1;
  }
  if (out_pwrite(out, header.value, final_len, 0) != 0) return 1;
  return out_commit(out);
}

// data_way::growing, after its first chunk; a stream that ends within it,
// which only the read tells, is held in memory and needs no move.
int encrypt_stream(out_file &out, int in_fd, const data_plan &plan, cipher_stream &cipher,
                   const credentials &cred) {
  block_buffer first(plan.pump.first_read);
  if (!first.data) return 1;
  const long long got = read_full(in_fd, first.data.get(), first.size);
  if (got < 0) return 1;
  const auto head_len = static_cast<std::size_t>(got);
  secret<char[header_max]> header;
  if (head_len < first.size) {
    const std::uint8_t crc = crc8_update(crc8_init, first.data.get(), head_len);
    const std::size_t header_len = format_header(cred.login, cred.password, crc, head_len, header.value);
    cipher_encrypt(cipher, first.data.get(), first.data.get(), head_len);
    if (out_write(out, header.value, header_len) != 0 || out_write(out, first.data.get(), head_len) != 0) return 1;
    return out_commit(out);
  }
  // A longer one follows a header for the length it has at least.
  const std::size_t header_len = format_header(cred.login, cred.password, crc8_init, head_len, header.value);
  if (header_len != plan.header_len || out_write(out, header.value, header_len) != 0) return 1;
  growing_file g;
  growing_start(g, out, plan, head_len, first);
  stream_totals totals;
  if (pump(plan.pump, in_fd, first.data.get(), head_len, pump_sink{out.fd, growing_sink, &g}, cipher,
           direction::encrypt, totals) != 0 ||
      growing_end(g) != 0)
    return 1;
  const std::size_t final_len = format_header(cred.login, cred.password, totals.crc, totals.size, header.value);
  if (final_len != static_cast<std::size_t>(g.data_at) || totals.size != g.written) return 1;
  if (out_pwrite(out, header.value, final_len, 0) != 0) return 1;
  return out_commit(out);
}

// data_way::twice.
int encrypt_twice(out_file &out, int in_fd, const data_plan &plan, cipher_stream &cipher,
                  const credentials &cred) {
  // The input starts where its descriptor stands (standard input may have
  // given its first lines to the dialogue).
  if (plan.pump.ends.in_at < 0) return 1;
  stream_totals sum;
  if (checksum_file(in_fd, plan, sum) != 0) return 1;
  secret<char[header_max]> header;
  std::size_t header_len = format_header(cred.login, cred.password, sum.crc, sum.size, header.value);
  if (out_write(out, header.value, header_len) != 0) return 1;
  stream_totals totals;
  if (pump(plan.pump, in_fd, nullptr, 0, to_target(out), cipher, direction::encrypt, totals) != 0) return 1;
  // An input that changed between the passes no longer matches its header.
  if (totals.size != sum.size || totals.crc != sum.crc) return 1;
  return out_commit(out);
}

int spool_sink(void *to, const std::uint8_t *data, std::size_t n) {
  return spool_write(*static_cast<spool *>(to), data, n);
}

// data_way::spooled: the kernel hands the spool to the target where it
// can, which only the call tells; else it is copied.
int encrypt_spooled(out_file &out, int in_fd, const data_plan &plan, cipher_stream &cipher,
                    const credentials &cred) {
  spool held;
  if (spool_open(held) != 0) return 1;
  stream_totals totals;
  if (pump(plan.pump, in_fd, nullptr, 0, pump_sink{held.fd, spool_sink, &held}, cipher, direction::encrypt,
           totals) != 0)
    return 1;
  secret<char[header_max]> header;
  std::size_t header_len = format_header(cred.login, cred.password, totals.crc, totals.size, header.value);
  if (out_write(out, header.value, header_len) != 0) return 1;
  widen_pipe(out.fd, plan.pump.chunk);
  await_taken(out.fd);  // the header alone, so that the spool's pages are read from their starts
  switch (send_file(held.fd, 0, totals.size, out.fd)) {
    case send_done:
      break;
    case send_refused: {
      block_buffer buf(block_size);
      if (!buf.data || copy_to(held.fd, 0, totals.size, out, buf) != 0) return 1;
      break;
    }
    case send_failed:
      return 1;
  }
  return out_commit(out);
}

int encrypt_into(out_file &out, int in_fd, const key_table &table, const credentials &cred) {
  const data_ends ends = measure_ends(in_fd, out);
  if (ends.unknown) return 1;
  const data_plan plan =
      plan_data(ends, data_job{job_kind::encryption, 0, header_base(cred.login, cred.password)});
  cipher_stream_ptr cipher = cipher_open(table);
  if (!cipher) return 1;
  switch (plan.way) {
    case data_way::one_pass: return encrypt_seekable(out, in_fd, plan, *cipher, cred);
    case data_way::growing: return encrypt_stream(out, in_fd, plan, *cipher, cred);
    case data_way::twice: return encrypt_twice(out, in_fd, plan, *cipher, cred);
    case data_way::spooled: return encrypt_spooled(out, in_fd, plan, *cipher, cred);
    case data_way::pumped: break;  // not a way of encryption
  }
  return 1;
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

// The encryption command: a user file from an input file.
//
// The input is read once, whatever it is (a regular file, a pipe): its
// checksum and its ciphertext come from the same bytes. The header goes
// first in the file but holds the checksum and the size, known only at the
// end, so the header is written with the size the input has now and
// rewritten in place when the input is done. Should the size line's length
// come out different (the input was a pipe, or changed while read), the
// ciphertext is moved behind the right header through a second temporary
// file. A target written in place (not a regular file) cannot be rewritten:
// the ciphertext waits in an unnamed temporary file instead.
#include <sys/stat.h>

#include "cipher/cipher.h"
#include "credentials/credentials.h"
#include "oskel-cryptor/oskel-cryptor.h"
#include "sysio/sysio.h"
#include "oskel/userfile.h"
#include "userfile/files.h"
#include "userfile/format.h"
#include "userfile/pipeline.h"

namespace oskel {

namespace {

int encrypt_into(out_file &out, int in_fd, const key_table &table, const credentials &cred) {
  struct stat st;
  if (::fstat(in_fd, &st) != 0) return 1;
  std::uint64_t expected = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;

  cipher_stream_ptr cipher = cipher_open(table);
  if (!cipher) return 1;

  char header[header_max];
  std::size_t header_len = 0;
  fd_holder spool(-1);
  int sink = out.fd;
  if (out.direct) {
    spool.fd = open_spool();
    if (spool.fd < 0) return 1;
    sink = spool.fd;
  } else {
    header_len = format_header(cred.login, cred.password, crc8_init, expected, header);
    if (out_write(out, header, header_len) != 0) return 1;
  }

  stream_totals totals;
  if (pump(in_fd, nullptr, 0, sink, *cipher, direction::encrypt, totals) != 0) return 1;
  const std::uint64_t size = totals.size;

  char final_header[header_max];
  std::size_t final_len = format_header(cred.login, cred.password, totals.crc, size, final_header);
  if (!out.direct && final_len == header_len) {
    if (out_pwrite(out, final_header, final_len, 0) != 0) return 1;
    return out_commit(out);
  }
  block_buffer buf(block_size);
  if (!buf.data) return 1;
  if (out.direct) {
    if (out_write(out, final_header, final_len) != 0 || copy_to(spool.fd, 0, size, out, buf) != 0) return 1;
    return out_commit(out);
  }
  out_file moved;
  if (out_open(moved, out.target) != 0 || out_write(moved, final_header, final_len) != 0 ||
      copy_to(out.fd, static_cast<off_t>(header_len), size, moved, buf) != 0)
    return 1;
  out_discard(out);
  return out_commit(moved);
}

}  // namespace

}  // namespace oskel

extern "C" int __create_user(const char *sig_path, const char *user_path, const char *input_path) {
  using namespace oskel;
  command_streams streams(user_path);
  if (!streams.ok) return fail(msg_file_read);
  signal_guard signals;

  // All three are opened before any of them is judged.
  fd_holder sig(open_input(sig_path));
  out_file out;
  int out_failed = out_open(out, user_path);
  fd_holder in(open_input(input_path));
  if (sig.fd < 0 || out_failed != 0 || in.fd < 0) return fail(msg_file_read);

  key_table table{};
  wipe_on_exit table_wipe{table.data(), table.size()};
  if (read_key_table(sig.fd, out, table) != 0) return fail(msg_file_read);

  credentials cred{};
  wipe_on_exit cred_wipe{&cred, sizeof cred};
  if (obtain_credentials(credential_use::create, cred) != 0) return 1;

  if (encrypt_into(out, in.fd, table, cred) != 0) return fail(msg_file_read);
  return 0;
}

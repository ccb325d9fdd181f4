// The decryption command: checks the owner of a user file, then decrypts
// its ciphertext into the output file and verifies checksum and length.
#include <cstdio>

#include "oskel/cipher.h"
#include "oskel/credentials.h"
#include "oskel/oskel-cryptor.h"
#include "oskel/sysio.h"
#include "oskel/userfile.h"
#include "userfile/files.h"
#include "userfile/format.h"
#include "userfile/pipeline.h"

extern "C" int __read_user(const char *sig_path, const char *user_path, const char *out_path) {
  using namespace oskel;
  signal_guard signals;

  // All three are opened before any of them is judged.
  fd_holder sig(open_input(sig_path));
  fd_holder user(open_input(user_path));
  out_file out;
  int out_failed = out_open(out, out_path);
  if (sig.fd < 0 || user.fd < 0 || out_failed != 0) {
    error_line(msg_file_read);
    return 1;
  }

  key_table table{};
  wipe_on_exit table_wipe{table.data(), table.size()};
  // Writing the plaintext over the signature file would destroy the key.
  if (read_key_table(sig.fd, table) != 0 || out_is_file(out, sig.fd)) {
    error_line(msg_file_read);
    return 1;
  }

  block_buffer buf(block_size);
  if (!buf.data) {
    error_line(msg_file_read);
    return 1;
  }
  user_reader reader{user.fd, buf.data.get(), buf.size};
  user_header header{};
  wipe_on_exit header_wipe{&header, sizeof header};
  if (read_header(reader, header) != 0) {
    error_line(msg_file_read);
    return 1;
  }

  // The credentials are asked for before any verdict on the header.
  credentials cred{};
  wipe_on_exit cred_wipe{&cred, sizeof cred};
  if (obtain_credentials(credential_use::read, cred) != 0) return 1;

  if (!header.has_number) {
    error_line(msg_format);
    return 1;
  }
  strip_newline(cred.login);
  strip_newline(cred.password);
  strip_newline(header.login);
  strip_newline(header.password);
  // Both are compared in full, so a mismatch of the login does not skip the password.
  bool login_ok = same_text(cred.login, header.login, sizeof cred.login);
  bool password_ok = same_text(cred.password, header.password, sizeof cred.password);
  if (!(login_ok && password_ok)) {
    error_line(msg_login);
    return 1;
  }

  cipher_stream_ptr cipher = cipher_open(table);
  if (!cipher) {
    error_line(msg_file_read);
    return 1;
  }
  // The ciphertext starts with what the header's reads left in the buffer.
  std::fflush(stdout);  // an output written in place follows the prompts
  stream_totals totals;
  if (pump(user.fd, buf.data.get() + reader.pos, reader.len - reader.pos, out.fd, *cipher, direction::decrypt,
           totals) != 0) {
    error_line(msg_file_read);
    return 1;
  }

  // A failed verification still leaves every decrypted byte at the output.
  if (out_commit(out) != 0) {
    error_line(msg_file_read);
    return 1;
  }
  if (totals.crc != header.checksum || totals.size != header.size) {
    error_line(msg_verify);
    return 1;
  }
  return 0;
}

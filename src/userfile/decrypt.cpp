// The decryption command: checks the owner of a user file, then decrypts
// its ciphertext into the output file and verifies checksum and length.
#include "cipher/cipher.h"
#include "credentials/credentials.h"
#include "messages/messages.h"
#include "sysio/call.h"
#include "output/command.h"
#include "output/output.h"
#include "sysio/standard.h"
#include "sysio/secrets.h"
#include "oskel/userfile.h"
#include "userfile/files.h"
#include "userfile/format.h"
#include "userfile/pipeline.h"
#include "userfile/sink.h"

static int read_user(const char *sig_path, const char *user_path, const char *out_path) {
  using namespace oskel;
  keyed_command c(out_path);
  if (open_with_key(c, {{sig_path, file_role::input}, {user_path, file_role::data}, {out_path, file_role::target}}) != 0)
    return fail(msg_file_read);
  const int user = c.files.input[1].fd;
  out_file &out = c.files.out;

  block_buffer buf(block_size);
  if (!buf.data) return fail(msg_file_read);
  // From a pipe that also carries the answers, the header takes only its own bytes.
  user_reader reader{user, buf.data.get(), shares_standard_input(user_path, user) ? 1 : buf.size};
  secret<user_header> held_header;
  user_header &header = held_header.value;
  if (read_header(reader, header) != 0) return fail(msg_file_read);

  // The credentials are asked for before any verdict on the header.
  secret<credentials> held_cred;
  credentials &cred = held_cred.value;
  if (obtain_credentials(credential_use::read, cred) != 0) return 1;

  if (!header.has_number) return fail(msg_format);
  strip_newline(cred.login);
  strip_newline(cred.password);
  strip_newline(header.login);
  strip_newline(header.password);
  // Both are compared in full, so a mismatch of the login does not skip the password.
  bool login_ok = same_text(cred.login, header.login, sizeof cred.login);
  bool password_ok = same_text(cred.password, header.password, sizeof cred.password);
  if (!(login_ok && password_ok)) return fail(msg_login);

  cipher_stream_ptr cipher = cipher_open(c.table.value);
  if (!cipher) return fail(msg_file_read);
  // The ciphertext starts with what the header's reads left in the buffer.
  stream_totals totals;
  std::uint8_t *rest = buf.data.get() + reader.pos;
  if (pump(user, rest, reader.len - reader.pos, to_target(out), *cipher, direction::decrypt, totals) != 0)
    return fail(msg_file_read);

  // A failed verification leaves every decrypted byte at a new output, so
  // that a damaged file can still be recovered; an output that existed (the
  // user file itself, when decrypted onto itself) keeps its bytes, since a
  // wrong signature file would otherwise destroy the only copy.
  const bool verified = totals.crc == header.checksum && totals.size == header.size;
  if (!verified && out_existed(out)) {
    out_discard(out);
    return fail(msg_verify);
  }
  if (out_commit(out) != 0) return fail(msg_file_read);
  if (!verified) return fail(msg_verify);
  return 0;
}

// Runs on a thread of the module's own, so that a host that jumps out of the
// call leaves nothing behind on its stack (sysio/call.h).
extern "C" int __read_user(const char *sig_path, const char *user_path, const char *out_path) {
  const char *args[] = {sig_path, user_path, out_path};
  return oskel::run_call(3, args, [](int, char **a) { return read_user(a[0], a[1], a[2]); });
}

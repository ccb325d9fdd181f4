// Encryption then decryption under an arbitrary signature file of 0 to 300
// bytes, a permutation or not, with the default credentials or arbitrary
// host credentials, through regular files or pipes. The user file must be
// the model's byte for byte, and a table that is no permutation is refused;
// decryption (of the model's user file, for such a table) must give what
// the model gives, which is the input itself whenever the table is a
// permutation.
//
// Input: flags, two bytes of signature length, two bytes of credential
// lengths, the signature bytes, login and password, then the plaintext.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <string>

#include "harness.h"
#include "model.h"
#include "modestate/modestate.h"
#include "oskel/userfile.h"
#include "oskel_defaults.h"

namespace {

enum : std::uint8_t {
  host_credentials = 1 << 0,
  make_permutation = 1 << 1,
  input_from_pipe = 1 << 2,
  user_file_to_pipe = 1 << 3,
  user_file_from_pipe = 1 << 4,
  existing_targets = 1 << 5,
};

const std::string previous = "previous bytes";
constexpr std::size_t pipe_room = 1 << 20;

// A pipe that holds `bytes` and then ends; -1 if it cannot.
int filled_pipe(const std::string &bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(pipe_room));
  if (!bytes.empty() && ::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  ::close(fds[1]);
  return fds[0];
}

std::string drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
  return out;
}

std::string fd_path(int fd) { return "/dev/fd/" + std::to_string(fd); }

// Orders the first 256 bytes' positions by their values, which turns any
// 256 bytes into a permutation.
void to_permutation(std::string &sig) {
  std::array<int, 256> order;
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return static_cast<unsigned char>(sig[static_cast<std::size_t>(a)]) <
           static_cast<unsigned char>(sig[static_cast<std::size_t>(b)]);
  });
  for (int i = 0; i < 256; ++i) sig[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] = static_cast<char>(i);
}

bool is_permutation(const model::table &k) {
  std::array<bool, 256> seen{};
  for (auto b : k) seen[b] = true;
  return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  harness::reader in{data, size};
  std::uint8_t flags = in.byte();
  std::size_t sig_len = (in.byte() | static_cast<std::size_t>(in.byte()) << 8) % 301;
  std::size_t login_len = in.byte() % 41, password_len = in.byte() % 41;
  std::string sig = in.take(sig_len);
  const std::string host_login = in.take(login_len), host_password = in.take(password_len);
  const std::string plain = in.rest();
  if ((flags & make_permutation) && sig.size() >= 256) to_permutation(sig);
  if (plain.size() + 128 > pipe_room) flags &= static_cast<std::uint8_t>(~(input_from_pipe | user_file_to_pipe | user_file_from_pipe));

  std::string login = OSKEL_DEFAULT_LOGIN, password = OSKEL_DEFAULT_PASSWORD;
  if (flags & host_credentials) {
    __set_api_mode(host_login.c_str(), host_password.c_str(), "");
    __use_users(1);
    // Written into the user file without one trailing newline.
    login = model::strip_newline(model::host_text(host_login));
    password = model::strip_newline(model::host_text(host_password));
  } else {
    __api_detach();
    __use_users(0);
  }

  const std::string sig_path = harness::path("key.sig"), in_path = harness::path("in");
  const std::string user_path = harness::path("user.bin"), out_path = harness::path("out");
  harness::write_file(sig_path, sig);
  harness::remove_file(user_path);
  harness::remove_file(out_path);
  if (flags & existing_targets) {
    harness::write_file(user_path, previous);
    harness::write_file(out_path, previous);
  }

  // Encryption.
  int in_fd = -1, user_read = -1, user_write = -1;
  std::string input_arg = in_path;
  if (flags & input_from_pipe) {
    in_fd = filled_pipe(plain);
    if (in_fd < 0) harness::fail("cannot make a pipe");
    input_arg = fd_path(in_fd);
  } else {
    harness::write_file(in_path, plain);
  }
  std::string user_arg = user_path;
  if (flags & user_file_to_pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) harness::fail("cannot make a pipe");
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(pipe_room));
    user_read = fds[0];
    user_write = fds[1];
    user_arg = fd_path(user_write);
  }
  harness::begin_capture();
  int result = __create_user(sig_path.c_str(), user_arg.c_str(), input_arg.c_str());
  std::string said = harness::end_capture();
  if (in_fd >= 0) ::close(in_fd);

  std::string user;
  if (user_write >= 0) {
    ::close(user_write);
    user = drain(user_read);
    ::close(user_read);
  } else if (!harness::read_file(user_path, user)) {
    user = "(absent)";
  }
  bool existing = flags & existing_targets;
  std::string untouched = user_write >= 0 ? "" : existing ? previous : "(absent)";
  harness::expect_only(harness::scratch(), {"key.sig", "in", "user.bin", "out", "stdin", "stdout"});

  if (sig.size() < 256) {
    harness::check(result == 1, "a short signature file was accepted", said);
    harness::check(said == model::error_line(model::file_read), "wrong error line for a short signature file", said);
    harness::check(user == untouched, "a failed encryption changed its target", user);
    return 0;
  }
  model::table key;
  std::copy_n(sig.begin(), 256, key.begin());
  const std::string want = model::user_file(key, login, password, plain);
  // The table is judged before the credentials are obtained.
  const bool bad_credentials = login.find('\n') != std::string::npos || password.find('\n') != std::string::npos;
  if (!is_permutation(key)) {
    harness::check(result == 1, "a table that is no permutation was accepted", said);
    harness::check(said == model::error_line(model::file_read), "wrong error line for a table that is no permutation", said);
    harness::check(user == untouched, "a refused encryption changed its target", user);
    if (bad_credentials) return 0;
    // Decryption still reads any 256 bytes: it gets the user file such a
    // table would have given.
    user = want;
    if (!(flags & user_file_from_pipe)) harness::write_file(user_path, user);
  } else {
    // A login or password that still holds a newline cannot be a line of the file.
    if (bad_credentials) {
      harness::check(result == 1, "a login or password with a newline was accepted", said);
      harness::check(said == model::error_line(model::wrong_owner), "wrong error line for a newline in a login or password", said);
      harness::check(user == untouched, "a refused encryption changed its target", user);
      return 0;
    }
    harness::check(result == 0, "encryption failed", said);
    harness::check(said.empty(), "encryption printed something", said);
    harness::check(user == want, "the user file differs from the model", user);
    if (user_write < 0 && !existing) harness::check(harness::file_mode(user_path) == 0600, "a new user file is not owner-only");
  }

  // Decryption of what encryption wrote.
  std::string read_arg = user_path;
  int from = -1;
  if (flags & user_file_from_pipe) {
    from = filled_pipe(user);
    if (from < 0) harness::fail("cannot make a pipe");
    read_arg = fd_path(from);
  } else if (user_write >= 0) {
    harness::write_file(user_path, user);
  }
  harness::begin_capture();
  result = __read_user(sig_path.c_str(), read_arg.c_str(), out_path.c_str());
  said = harness::end_capture();
  if (from >= 0) ::close(from);

  model::decryption d = model::decrypt_user_file(key, user, login, password);
  harness::check(result == d.result, "decryption result differs from the model", said);
  harness::check(said == d.message, "decryption error line differs from the model", said);
  std::string out;
  bool present = harness::read_file(out_path, out);
  const bool out_existed = flags & existing_targets;
  if (d.writes && (d.result == 0 || !out_existed))
    harness::check(present && out == d.output, "decryption output differs from the model", out);
  else
    harness::check(out_existed ? present && out == previous : !present, "decryption output differs from the model", out);
  // A permutation inverts exactly.
  if (is_permutation(key)) {
    harness::check(result == 0 && out == plain, "a permutation did not give the input back", out);
  }
  harness::expect_only(harness::scratch(), {"key.sig", "in", "user.bin", "out", "stdin", "stdout"});
  __api_detach();
  __use_users(0);
  return 0;
}

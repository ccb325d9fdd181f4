// Decryption of an arbitrary user file under a fixed signature file, with
// the default credentials, with the host's credentials, and read from a
// pipe. Every run is held against the model: result, error line, and what
// the output path holds afterwards (the previous bytes, unless the command
// succeeded or failed verification).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "harness.h"
#include "model.h"
#include "modestate/modestate.h"
#include "oskel/userfile.h"
#include "oskel_defaults.h"

namespace {

const model::table key = model::key_table("decryption fuzzing");
constexpr char api_login[] = "ann";
constexpr char api_password[] = "pw";
const std::string previous = "previous output";

void decrypt_once(const std::string &user, const std::string &user_path, const char *login,
                  const char *password) {
  const std::string out_path = harness::path("out");
  harness::write_file(out_path, previous);
  harness::begin_capture();
  int result = __read_user(harness::path("key.sig").c_str(), user_path.c_str(), out_path.c_str());
  std::string said = harness::end_capture();

  model::decryption want = model::decrypt_user_file(key, user, login, password);
  harness::check(result == want.result, "result differs from the model", said);
  harness::check(said == want.message, "error line differs from the model", said);
  std::string out;
  harness::check(harness::read_file(out_path, out), "the output path is gone");
  // The output exists beforehand: only a verified result replaces it.
  harness::check(out == (want.writes && want.result == 0 ? want.output : previous), "output differs from the model", out);
  harness::expect_only(harness::scratch(), {"key.sig", "user.bin", "out", "stdin", "stdout"});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  harness::write_file(harness::path("key.sig"), std::string(key.begin(), key.end()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string user(reinterpret_cast<const char *>(data), size);
  const std::string user_path = harness::path("user.bin");
  harness::write_file(user_path, user);

  __api_detach();
  __use_users(0);
  decrypt_once(user, user_path, OSKEL_DEFAULT_LOGIN, OSKEL_DEFAULT_PASSWORD);

  __set_api_mode(api_login, api_password, "");
  __use_users(1);
  decrypt_once(user, user_path, api_login, api_password);
  __api_detach();
  __use_users(0);

  // The same bytes through a pipe, which has no size to measure.
  int fds[2];
  if (size < 60000 && ::pipe2(fds, O_CLOEXEC) == 0) {
    bool written = user.empty() || ::write(fds[1], user.data(), user.size()) == static_cast<ssize_t>(user.size());
    ::close(fds[1]);
    if (written) decrypt_once(user, "/dev/fd/" + std::to_string(fds[0]), OSKEL_DEFAULT_LOGIN, OSKEL_DEFAULT_PASSWORD);
    ::close(fds[0]);
  }
  return 0;
}

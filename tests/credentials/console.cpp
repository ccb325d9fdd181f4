/*
 * Runs the credential dialogue inside the test process with its standard streams backed by scratch
 * files. obtain stores the input in one file, reopens stdin on it and hands over to
 * obtain_from_stdin, which points descriptor 1 at a second file for the length of the call and
 * reads that back afterwards. Both streams belong to the whole process, so two captures must not
 * overlap. A failed setup step aborts the program instead of failing one test.
 */
#include "credentials/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modestate/modestate.h"

namespace oskel_test {

namespace {

// An unnamed scratch file: created, unlinked at once, kept open.
int scratch_file() {
  const char *base = std::getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base ? base : "/tmp") + "/oskel-creds-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) std::abort();
  ::unlink(path.c_str());
  return fd;
}

std::string read_all(int fd) {
  std::string s;
  char buf[512];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

}  // namespace

obtained obtain(oskel::credential_use use, const std::string &input) {
  // A new stdin stream over a file holding `input`: no buffered bytes and no
  // end-of-input flag are carried over from an earlier case.
  int in = scratch_file();
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  ::lseek(in, 0, SEEK_SET);
  const std::string in_path = "/proc/self/fd/" + std::to_string(in);
  if (std::freopen(in_path.c_str(), "rb", stdin) == nullptr) std::abort();
  ::close(in);
  return obtain_from_stdin(use);
}

obtained obtain_from_stdin(oskel::credential_use use) {
  // Text buffered before the switch must go to the real output, or it would turn up in the
  // capture.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int out = scratch_file();
  if (saved < 0 || ::dup2(out, STDOUT_FILENO) < 0) std::abort();

  obtained r;
  r.result = oskel::obtain_credentials(use, r.creds);

  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  r.out = read_all(out);
  ::close(out);
  // Reading through the stream also collects bytes it had already buffered.
  for (int c; (c = std::getc(stdin)) != EOF;) r.rest.push_back(static_cast<char>(c));
  return r;
}

void credentials_test::SetUp() {
  __QEMLOR_users = 0;
  __QEMLOR_data_type = 0;
  __QEMLOR_api_login = nullptr;
  __QEMLOR_api_password = nullptr;
  __QEMLOR_api_datakey = nullptr;
}

void credentials_test::TearDown() {
  if (std::freopen("/dev/null", "rb", stdin) == nullptr) std::abort();
}

}  // namespace oskel_test

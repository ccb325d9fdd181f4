// The standard descriptors 0, 1 and 2: kept open, recognised behind the
// paths that name them, and kept free of messages while a command writes
// its target to standard output.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio/sysio.h"

namespace oskel {

namespace {

// Null outside a command whose target is standard output.
std::FILE *redirected = nullptr;

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int open_standard_descriptors() {
  // In order: the lowest closed one is then the lowest free descriptor,
  // which is the one open() hands out.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (got != fd) {
      if (got >= 0) ::close(got);
      return 1;
    }
  }
  return 0;
}

bool names_standard_output(const char *path) {
  struct stat target, out;
  return path != nullptr && ::stat(path, &target) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         same_file(target, out);
}

bool shares_standard_input(int fd) {
  // A regular file opened by name has an offset of its own; a pipe or a
  // terminal has one stream of bytes for every descriptor on it.
  struct stat file, in;
  return ::fstat(fd, &file) == 0 && !S_ISREG(file.st_mode) && ::fstat(STDIN_FILENO, &in) == 0 &&
         same_file(file, in);
}

std::FILE *message_stream() { return redirected != nullptr ? redirected : stdout; }

command_streams::command_streams(const char *target) : previous(redirected) {
  ok = open_standard_descriptors() == 0;
  if (names_standard_output(target)) redirected = stderr;
}

command_streams::~command_streams() {
  std::fflush(message_stream());
  redirected = previous;
}

}  // namespace oskel

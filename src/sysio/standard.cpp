// The standard descriptors 0, 1 and 2: kept open, recognised behind the
// paths that name them, and kept free of messages while a command writes
// its target to standard output.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio/sysio.h"

namespace oskel {

namespace {

// Null outside a command whose target is standard output.
std::FILE *redirected = nullptr;


}  // namespace

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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

int descriptor_named(const char *path) {
  if (path == nullptr) return -1;
  constexpr const char *standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (std::strcmp(path, standard[fd]) == 0) return fd;
  for (const char *prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    const std::size_t len = std::strlen(prefix);
    if (std::strncmp(path, prefix, len) != 0) continue;
    const char *p = path + len;
    if (*p == '\0') return -1;
    long n = 0;
    for (; *p >= '0' && *p <= '9' && n <= INT_MAX; ++p) n = n * 10 + (*p - '0');
    return *p == '\0' && n <= INT_MAX ? static_cast<int>(n) : -1;
  }
  return -1;
}

bool names_standard_output(const char *path) {
  struct stat target, out;
  return path != nullptr && ::stat(path, &target) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         same_file(target, out);
}

bool shares_standard_input(const char *path, int fd) {
  // A regular file opened by name has an offset of its own, unless it is
  // read through descriptor 0 (open_input); a pipe or a terminal has one
  // stream of bytes for every descriptor on it.
  struct stat file, in;
  return ::fstat(fd, &file) == 0 && ::fstat(STDIN_FILENO, &in) == 0 && same_file(file, in) &&
         (!S_ISREG(file.st_mode) || descriptor_named(path) == STDIN_FILENO);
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

// The standard descriptors 0, 1 and 2: kept open, recognised behind the
// paths that name them (and refused there when they were closed or would be
// used the wrong way round), and kept free of messages while a command
// writes its target to standard output.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio/process.h"

namespace oskel {

namespace {

// Null outside a command whose target is standard output.
std::FILE *redirected = nullptr;

// A standard descriptor that was closed and that the module opened on
// /dev/null, and what it opened there. While the descriptor still holds that
// open file it counts as closed: a path that names it is refused, since the
// bytes written there or read from it would be lost without a word. A
// caller that puts a file of its own there is judged afresh.
struct stand_in {
  bool set = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int flags = 0;
};
stand_in stand_ins[3];

bool holds_stand_in(int fd) {
  const stand_in &s = stand_ins[fd];
  struct stat st;
  return s.set && ::fstat(fd, &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino &&
         ::fcntl(fd, F_GETFL) == s.flags;
}

// A run of decimal digits of `len` characters, none of them missing.
bool all_digits(const char *p, std::size_t len) {
  if (len == 0) return false;
  for (std::size_t i = 0; i < len; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

bool is_text(const char *p, std::size_t len, const char *text, std::size_t text_len) {
  return len == text_len && std::memcmp(p, text, len) == 0;
}

// True when `p` (of `len` characters) is a process's or a thread's directory
// in /proc: "self", "thread-self", a number, or "self" or a number followed
// by "/task/" and a number. `own` tells whether it is this
// process's (or this thread's): the numbers are compared with what /proc
// itself calls this process and thread, which is right in any pid namespace.
bool process_dir(const char *p, std::size_t len, bool &own) {
  own = false;
  const char *task = nullptr;
  for (std::size_t i = 0; i + 6 <= len; ++i)
    if (std::memcmp(p + i, "/task/", 6) == 0) {
      task = p + i;
      break;
    }
  const std::size_t head = task == nullptr ? len : static_cast<std::size_t>(task - p);
  const bool self = is_text(p, head, "self", 4);
  if (task == nullptr && is_text(p, len, "thread-self", 11)) {
    own = true;
    return true;
  }
  if (!self && !all_digits(p, head)) return false;
  if (task != nullptr && !all_digits(task + 6, len - head - 6)) return false;

  char pid[32], thread[64];
  const ssize_t pid_len = ::readlink("/proc/self", pid, sizeof pid);
  const ssize_t thread_len = ::readlink("/proc/thread-self", thread, sizeof thread);
  if (task == nullptr) {
    own = self || (pid_len > 0 && is_text(p, len, pid, static_cast<std::size_t>(pid_len)));
    return true;
  }
  // "1234/task/1235", as /proc/thread-self reads, or the same after "self".
  if (thread_len > 0 && pid_len > 0 && thread_len > pid_len) {
    const std::size_t tail = static_cast<std::size_t>(thread_len - pid_len);
    const bool same_process = self || is_text(p, head, pid, static_cast<std::size_t>(pid_len));
    own = same_process && is_text(task, len - head, thread + pid_len, tail);
  }
  return true;
}

// The descriptor number a path spells and whether it is this process's:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, and /proc/P/fd/N for any
// process or thread directory P. Returns -1 for any other path.
int spelled_descriptor(const char *path, bool &own) {
  own = true;
  if (path == nullptr) return -1;
  constexpr const char *standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (std::strcmp(path, standard[fd]) == 0) return fd;
  const char *number = nullptr;
  if (std::strncmp(path, "/dev/fd/", 8) == 0) {
    number = path + 8;
  } else if (std::strncmp(path, "/proc/", 6) == 0) {
    const char *dir = path + 6;
    const char *slash = std::strrchr(dir, '/');
    if (slash == nullptr || slash - dir < 4 || std::memcmp(slash - 3, "/fd", 3) != 0) return -1;
    if (!process_dir(dir, static_cast<std::size_t>(slash - 3 - dir), own)) return -1;
    number = slash + 1;
  } else {
    return -1;
  }
  if (*number == '\0') return -1;
  long n = 0;
  const char *p = number;
  for (; *p >= '0' && *p <= '9' && n <= INT_MAX; ++p) n = n * 10 + (*p - '0');
  return *p == '\0' && n <= INT_MAX ? static_cast<int>(n) : -1;
}

}  // namespace

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int open_standard_descriptors() {
  // In order: the lowest closed one is then the lowest free descriptor,
  // which is the one open() hands out.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) {
      // Open: closed at the start only if it still holds what was put there.
      if (!holds_stand_in(fd)) stand_ins[fd].set = false;
      continue;
    }
    if (errno != EBADF) continue;
    int got = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (got != fd) {
      if (got >= 0) ::close(got);
      return 1;
    }
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    stand_ins[fd].set = ::fstat(fd, &st) == 0 && flags >= 0;
    stand_ins[fd].dev = st.st_dev;
    stand_ins[fd].ino = st.st_ino;
    stand_ins[fd].flags = flags;
  }
  return 0;
}

bool closed_at_start(int fd) { return fd >= STDIN_FILENO && fd <= STDERR_FILENO && holds_stand_in(fd); }

int descriptor_named(const char *path) {
  bool own = false;
  const int fd = spelled_descriptor(path, own);
  return own ? fd : -1;
}

bool names_descriptor(const char *path) {
  bool own = false;
  return spelled_descriptor(path, own) >= 0;
}

bool standard_path_refused(const char *path, bool output) {
  if (closed_at_start(descriptor_named(path))) return true;
  // Only a pipe or FIFO joins a reader and a writer into one stream: a
  // terminal, open for reading and writing on every standard descriptor,
  // serves both ways, as a file does.
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // An output is judged against what the program reads (0), an input
    // against what it writes (1 and 2).
    if ((fd == STDIN_FILENO) != output) continue;
    struct stat on;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fstat(fd, &on) != 0 || !same_file(on, st)) continue;
    const int mode = flags & O_ACCMODE;
    if (output ? mode != O_WRONLY : mode != O_RDONLY) return true;
  }
  return false;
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

// The standard descriptors 0, 1 and 2: kept open, recognised behind the
// paths that name them (and refused there when they were closed or would be
// used the wrong way round), and kept free of messages while a command
// writes its target to standard output.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "sysio/call.h"
#include "sysio/standard.h"
#include "sysio/symlink_walk.h"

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

// The number a descriptor's entry in /proc is named by: decimal digits with
// no leading zero, as the kernel lists them; or -1.
int entry_number(const char *name) {
  if (name[0] < '0' || name[0] > '9' || (name[0] == '0' && name[1] != '\0')) return -1;
  long long n = 0;  // wider than int on every architecture, so that no digit overflows it
  const char *p = name;
  for (; *p >= '0' && *p <= '9' && n <= INT_MAX; ++p) n = n * 10 + (*p - '0');
  return *p == '\0' && n <= INT_MAX ? static_cast<int>(n) : -1;
}

// The descriptors open when the command started, in order: the caller's.
// A path that leads to another of this process's descriptors names one the
// module opened itself for the command (the signature file, the target's
// directory), which is nothing of the caller's. Read from /proc/self/fd,
// or where that cannot be read, from the table a path of the command leads
// to, on whatever proc it is mounted (note_descriptors_through). Where
// neither could be read, no descriptor is known to be the caller's.
std::vector<int> at_start;
bool at_start_known = false;

// Reads this process's descriptor table `path` (from `at`) into at_start;
// `skip` is a descriptor of the module's own open meanwhile.
void read_table(int at, const char *path, int skip) {
  const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR *d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  at_start.clear();
  while (const struct dirent *e = ::readdir(d)) {
    const int n = entry_number(e->d_name);
    if (n >= 0 && n != fd && n != skip) at_start.push_back(n);
  }
  ::closedir(d);
  // Through pointers: the vector's iterators compare by a three-way helper
  // of the standard library that a debug build would export from the module.
  std::sort(at_start.data(), at_start.data() + at_start.size());
  at_start_known = true;
}

void note_descriptors_at_start() {
  at_start.clear();
  at_start_known = false;
  read_table(AT_FDCWD, "/proc/self/fd", -1);
}

bool open_at_start(int fd) {
  return fd <= STDERR_FILENO || (at_start_known && std::binary_search(at_start.data(), at_start.data() + at_start.size(), fd));
}

bool same_dir(int fd, int at, const char *path) {
  struct stat a, b;
  const int other = ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  const bool same = other >= 0 && ::fstat(fd, &a) == 0 && ::fstat(other, &b) == 0 && same_file(a, b);
  if (other >= 0) ::close(other);
  return same;
}

// True when `path`, taken from the directory `at`, is the directory `dir`.
bool same_dir_from(int dir, int at, const char *up, const char *path) {
  const int from = ::openat(at, up, O_PATH | O_DIRECTORY | O_CLOEXEC);
  const bool same = from >= 0 && same_dir(dir, from, path);
  if (from >= 0) ::close(from);
  return same;
}

// True when the descriptor table `dir` is this process's, or one of its
// threads' (whose parent's parent is this process's "task"). Each proc
// file system has directories of its own, so the table is compared with
// "self" of the file system it lies on as well as with /proc's: a proc
// mounted elsewhere names this process's descriptors too.
bool own_table(int dir) {
  if (same_dir(dir, AT_FDCWD, "/proc/self/fd") || same_dir_from(dir, dir, "../..", "self/fd")) return true;
  const int tasks = ::openat(dir, "../..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const bool ours = tasks >= 0 && (same_dir(tasks, AT_FDCWD, "/proc/self/task") ||
                                   same_dir_from(tasks, tasks, "../..", "self/task"));
  if (tasks >= 0) ::close(tasks);
  return ours;
}

// True when the open directory `dir` is the descriptor table of a process or
// a thread in /proc: a directory of the proc file system that is its
// parent's "fd". `own` tells whether it is this process's. The kernel's own
// directories are compared, so it holds however the path to them was
// spelled, in any pid namespace.
bool descriptor_table(int dir, bool &own) {
  struct statfs fs;
  if (::fstatfs(dir, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
  const int parent = ::openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const bool table = parent >= 0 && same_dir(dir, parent, "fd");
  if (parent >= 0) ::close(parent);
  own = table && own_table(dir);
  return table;
}

// The descriptor a path leads to and whether it is this process's: the
// path is followed as the kernel follows it, its directories by the
// kernel's walk and the links of its last component one at a time, until
// that component is an entry of a descriptor table in /proc (a magic link,
// which only the kernel follows to its file) or no link. /dev/stdout,
// /dev/fd/1, //dev/./stdout and a link to /proc/self/fd/1 are then all
// descriptor 1. Returns -1 for any path that ends elsewhere. Where `table`
// is given and the descriptor is this process's, the table's directory is
// left open there.
int resolved_descriptor(const char *path, bool &own, int *table = nullptr) {
  own = false;
  if (path == nullptr) return -1;
  char name[NAME_MAX + 1];
  int dir = open_parent(AT_FDCWD, path, name);
  int fd = -1;
  for (int hop = 0; dir >= 0 && hop < max_link_hops; ++hop) {
    if (descriptor_table(dir, own)) {
      fd = entry_number(name);
      break;
    }
    struct stat st;
    char text[PATH_MAX];
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) break;
    const ssize_t len = ::readlinkat(dir, name, text, sizeof text - 1);
    if (len <= 0) break;
    text[len] = '\0';
    const int next = open_parent(dir, text, name);
    ::close(dir);
    dir = next;
  }
  if (fd < 0) own = false;
  if (table != nullptr && own) {
    *table = dir;
  } else if (dir >= 0) {
    ::close(dir);
  }
  return fd;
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
  const int fd = resolved_descriptor(path, own);
  return own ? fd : -1;
}

void note_descriptors_through(const char *path) {
  if (at_start_known) return;
  bool own = false;
  int table = -1;
  if (resolved_descriptor(path, own, &table) < 0 || table < 0) return;
  read_table(table, ".", table);
  ::close(table);
}

bool names_descriptor(const char *path) {
  bool own = false;
  return resolved_descriptor(path, own) >= 0;
}

bool standard_path_refused(const char *path, bool output) {
  const int named = descriptor_named(path);
  if (closed_at_start(named) || !open_at_start(named)) return true;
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

namespace {

ssize_t discard(void *, const char *, std::size_t n) { return static_cast<ssize_t>(n); }

// Where a call that is being ended says what it would have said: nowhere
// (its reads and writes fail on purpose, and the host has moved on).
std::FILE *nowhere() {
  static std::FILE *sink = ::fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, discard, nullptr, nullptr});
  return sink != nullptr ? sink : stdout;
}

}  // namespace

std::FILE *message_stream() {
  if (call_abandoned()) return nowhere();
  return redirected != nullptr ? redirected : stdout;
}

namespace {

// A child forked while a command wrote to standard output writes its own
// messages where they belong.
void streams_in_child_after_fork() { redirected = nullptr; }

}  // namespace

command_streams::command_streams(const char *target) : previous(redirected) {
  static const bool at_fork = ::pthread_atfork(nullptr, nullptr, streams_in_child_after_fork) == 0;
  (void)at_fork;
  ok = open_standard_descriptors() == 0;
  note_descriptors_at_start();
  if (names_standard_output(target)) redirected = stderr;
}

command_streams::~command_streams() {
  std::fflush(message_stream());
  redirected = previous;
}

}  // namespace oskel

// Output files that replace their target only when they are complete.
//
// A regular target is written to a temporary file beside it (mkstemp makes it
// 0600) and renamed over it at commit, so a failed or interrupted command
// leaves the target as it was and an incomplete file is never visible under
// the target's name. A target that is not a regular file cannot be replaced
// that way and is written in place.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio/sysio.h"
#include "sysio/cleanup.h"

namespace oskel {

namespace {

// Follows the symbolic links of a path that does not resolve to an existing
// file (a new file, possibly behind a dangling link) to the path to create.
int resolve_new(const char *path, char (&resolved)[PATH_MAX]) {
  if (std::strlen(path) >= PATH_MAX) return 1;
  std::strcpy(resolved, path);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(resolved, &st) != 0) return errno == ENOENT ? 0 : 1;
    if (!S_ISLNK(st.st_mode)) return 1;  // appeared meanwhile, or not creatable
    char link[PATH_MAX];
    ssize_t len = ::readlink(resolved, link, sizeof link - 1);
    if (len < 0) return 1;
    link[len] = '\0';
    if (link[0] == '/') {
      std::strcpy(resolved, link);
    } else {
      // A relative link is relative to the directory that holds it.
      char *slash = std::strrchr(resolved, '/');
      std::size_t dir_len = slash == nullptr ? 0 : static_cast<std::size_t>(slash - resolved) + 1;
      if (dir_len + static_cast<std::size_t>(len) >= PATH_MAX) return 1;
      std::memcpy(resolved + dir_len, link, static_cast<std::size_t>(len) + 1);
    }
  }
  return 1;  // a loop of links
}

// "<dir>/.<name>.XXXXXX" for the target "<dir>/<name>", the name cut short
// where needed so that the temporary name, too, fits in a directory entry.
int temp_name(const char *target, char (&temp)[PATH_MAX]) {
  const char *slash = std::strrchr(target, '/');
  int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - target) + 1;
  const char *name = target + dir_len;
  constexpr int name_room = NAME_MAX - static_cast<int>(sizeof "..XXXXXX" - 1);
  int n = std::snprintf(temp, sizeof temp, "%.*s.%.*s.XXXXXX", dir_len, target, name_room, name);
  return n < 0 || n >= static_cast<int>(sizeof temp) ? 1 : 0;
}

// The standard descriptor (output or error) that is open on the file `st`
// describes, or -1. A path such as /dev/stdout can name a regular file that
// the shell opened: writing there must go after what it already holds, as a
// redirection would, not replace the file.
int standard_stream_on(const struct stat &st) {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat s;
    if (::fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return fd;
  }
  return -1;
}

}  // namespace

int out_open(out_file &out, const char *path) {
  if (path == nullptr || path[0] == '\0') return 1;
  struct stat st;
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 1;
    if (!S_ISREG(st.st_mode)) {
      out.fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
      out.direct = true;
      return out.fd < 0 ? 1 : 0;
    }
    if (int fd = standard_stream_on(st); fd >= 0) {
      out.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      out.direct = true;
      return out.fd < 0 ? 1 : 0;
    }
    // A file that could not be opened for writing must not be replaced either.
    if (::access(path, W_OK) != 0) return 1;
    if (::realpath(path, out.target) == nullptr) return 1;
    out.existed = true;
    out.mode = st.st_mode & 07777;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
  } else {
    if (errno != ENOENT) return 1;
    if (resolve_new(path, out.target) != 0) return 1;
  }

  if (temp_name(out.target, out.temp) != 0) return 1;
  // No signal may come between the file's creation and its registration for
  // removal, or it would stay behind.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  out.fd = ::mkostemp(out.temp, O_CLOEXEC);
  if (out.fd >= 0) cleanup::add_temp(out.temp);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (out.fd < 0) {
    out.temp[0] = '\0';
    return 1;
  }
  // A replaced file keeps its mode; a new one stays owner-only.
  // Owner first: a change of owner clears the set-id bits the mode may hold.
  if (out.existed) {
    // An owner this process may not give is left as it falls: the file is
    // still written, as the user who runs the command.
    if ((out.uid != ::geteuid() || out.gid != ::getegid()) && ::fchown(out.fd, out.uid, out.gid) != 0) {
    }
    (void)::fchmod(out.fd, out.mode);
  }
  return 0;
}

int out_write(out_file &out, const void *buf, std::size_t n) {
  if (out.fd < 0) return 1;
  // Written in place, the bytes must follow what standard output already holds.
  if (out.direct) std::fflush(stdout);
  return write_full(out.fd, buf, n);
}

int out_pwrite(out_file &out, const void *buf, std::size_t n, off_t offset) {
  if (out.fd < 0 || out.direct) return 1;
  const auto *p = static_cast<const unsigned char *>(buf);
  while (n > 0) {
    ssize_t w = ::pwrite(out.fd, p, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 1;
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return 0;
}

int out_commit(out_file &out) {
  if (out.fd < 0) return 1;
  int failed = ::close(out.fd) != 0;
  out.fd = -1;
  if (out.direct) return failed;
  if (failed == 0) failed = ::rename(out.temp, out.target) != 0;
  if (failed != 0) ::unlink(out.temp);
  cleanup::remove_temp(out.temp);
  out.temp[0] = '\0';
  return failed;
}

void out_discard(out_file &out) {
  if (out.fd >= 0) ::close(out.fd);
  out.fd = -1;
  if (out.temp[0] != '\0') {
    ::unlink(out.temp);
    cleanup::remove_temp(out.temp);
    out.temp[0] = '\0';
  }
}

bool out_is_file(const out_file &out, int fd) {
  struct stat st;
  return out.existed && fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == out.dev &&
         st.st_ino == out.ino;
}

out_file::~out_file() { out_discard(*this); }

}  // namespace oskel

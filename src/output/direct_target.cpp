// The targets a command writes directly, opened where out_open finds them:
// a pipe, a terminal or another device, the caller's own stream, another
// process's descriptor (/proc/PID/fd/N) or a file whose names are all gone.
#include "output/direct_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "sysio/standard.h"
#include "sysio/waiting_open.h"

namespace oskel {

namespace {

// The descriptor the caller opened on the file `st` describes that the path
// goes through: the one the path leads to, or standard output or error
// naming the same file; or -1. Such a path can name a regular file that the
// shell opened (`3>> log`, `> out`): writing there must go where the
// redirection put it, after what the file already holds, not replace the
// file by a name that may not even exist any more.
int caller_stream_on(const char *path, const struct stat &st) {
  const int named = descriptor_named(path);
  for (int fd : {named, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat s;
    if (fd >= 0 && ::fstat(fd, &s) == 0 && same_file(s, st)) return fd;
  }
  return -1;
}

int open_direct(out_file &out, int fd) {
  out.fd = fd;
  out.mode = out_mode::direct;
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.regular = true;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
  }
  return fd < 0 ? 1 : 0;
}

// Writes through a copy of the caller's descriptor `fd`, which must be open
// for writing.
int open_caller_stream(out_file &out, int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return 1;
  return open_direct(out, ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Opens the FIFO `st` found at `path` for writing as for creation, as a
// shell's `>` opens it, so that the kernel refuses another user's FIFO in a
// sticky directory under fs.protected_fifos: a reader of theirs would get
// the result. Returns the descriptor, or -1 with errno set when it cannot
// be opened or is no longer that FIFO.
int open_fifo(const char *path, const struct stat &st) {
  int fd = open_waiting(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat now;
  if (::fstat(fd, &now) == 0 && same_file(now, st)) return fd;
  // The FIFO went between the look and the open, and the open made an
  // empty file of the caller's at its name: it goes again while it still
  // holds the name.
  struct stat named;
  if (S_ISREG(now.st_mode) && now.st_uid == ::geteuid() && now.st_size == 0 && now.st_nlink == 1 &&
      ::lstat(path, &named) == 0 && same_file(named, now)) {
    [[maybe_unused]] int removed = ::unlink(path);
  }
  ::close(fd);
  errno = ESTALE;
  return -1;
}

}  // namespace

int open_written_directly(out_file &out, const char *path, const struct stat &st) {
  if (!S_ISREG(st.st_mode)) {
    int fd = S_ISFIFO(st.st_mode) ? open_fifo(path, st) : ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    // A pipe or terminal of another user's, handed on (through sudo),
    // cannot be opened again by name, nor can a socket (ENXIO): the
    // caller's descriptor on it is written instead.
    if (fd < 0 && (errno == EACCES || errno == ENXIO))
      if (int own = caller_stream_on(path, st); own >= 0) return open_caller_stream(out, own);
    return open_direct(out, fd);
  }
  if (int fd = caller_stream_on(path, st); fd >= 0) return open_caller_stream(out, fd);
  // Reached only through the kernel's own link, it is opened by the path
  // and appended to, as a descriptor passed by name is.
  if (names_descriptor(path) || st.st_nlink == 0)
    return open_direct(out, ::open(path, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC));
  return -1;
}

}  // namespace oskel

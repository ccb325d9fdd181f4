// Input files.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio/input.h"
#include "sysio/standard.h"
#include "sysio/waiting_open.h"

namespace oskel {

int open_input(const char *path) {
  if (path == nullptr) return -1;
  // A standard stream that was closed, or the pipe the program writes its
  // own output to, is no input: the first would read as empty, the second
  // would wait for ever.
  if (standard_path_refused(path, false)) return -1;
  int fd = open_waiting(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  // A path that leads to one of the caller's descriptors (/dev/stdin,
  // /dev/fd/3) is read through that descriptor where opening it again would
  // not give the same bytes: a file redirected there (`< file`) is read from
  // where it stands, after what a dialogue took of it, as a pipe would be;
  // a pipe that this user may not open again by name (another user's,
  // handed on through sudo) is read all the same, and so is a socket,
  // which no name opens (the kernel answers ENXIO).
  if (int named = descriptor_named(path); named >= 0) {
    const int flags = ::fcntl(named, F_GETFL);
    const bool readable = flags >= 0 && (flags & O_ACCMODE) != O_WRONLY;
    if (readable && (fd < 0 ? errno == EACCES || errno == ENXIO : ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))) {
      if (fd >= 0) ::close(fd);
      fd = ::fcntl(named, F_DUPFD_CLOEXEC, 0);
    }
  }
  if (fd < 0) return -1;
  // A directory opens for reading but yields no bytes: it is not a file.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace oskel

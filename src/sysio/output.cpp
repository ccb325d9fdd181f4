// Output files that replace their target only when they are complete, and
// faithfully.
//
// A regular target (or a path that does not exist yet) is bound once: its
// symbolic links are followed at the start, its directory is opened, an
// existing file is opened for writing, and from then on only those
// descriptors and the final name are used. The result goes to an unnamed
// file in that directory (O_TMPFILE, 0600 while incomplete) that carries the
// old file's owner, group, mode, ACL and extended attributes; at commit it
// is linked to a fresh hidden name and renamed over the target, the only
// moment it has a name of its own. Where the file system has no unnamed
// files, a hidden named file takes its place and is unlinked on failure and
// by the signal handlers.
//
// Where a new file cannot be the same file to every name and user (the
// target has other links, an owner or an attribute the caller cannot give),
// or the directory refuses the file or the rename, the finished result is
// copied into the existing file instead: room for it is reserved first, so a
// full disk fails before the target is touched, and signals wait until the
// copy is done.
//
// A target that is not a regular file (a terminal, a pipe, /dev/null), the
// file standard output or error is open on, or a descriptor the caller
// passed by name (/dev/fd/N), is written directly.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <new>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "sysio/sysio.h"
#include "sysio/cleanup.h"

namespace oskel {

namespace {

constexpr int max_link_hops = 40;
constexpr std::size_t copy_block = 256 * 1024;

// Opens a directory for the *at calls; read access is not needed for them,
// only for flushing it, so a directory that cannot be read still serves.
int open_dir(int at, const char *path) {
  int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// Opens the directory part of `path` (relative to `at`) and stores the last
// component in `name`. Returns the descriptor, or -1 when the path ends in a
// slash (it names a directory) or a part is too long.
int open_parent(int at, const char *path, char (&name)[NAME_MAX + 1]) {
  const char *slash = std::strrchr(path, '/');
  const char *last = slash == nullptr ? path : slash + 1;
  std::size_t len = std::strlen(last);
  if (len == 0 || len > NAME_MAX) return -1;
  std::memcpy(name, last, len + 1);
  if (slash == nullptr) return open_dir(at, ".");
  char dir[PATH_MAX];
  std::size_t dir_len = slash == path ? 1 : static_cast<std::size_t>(slash - path);
  if (dir_len >= sizeof dir) return -1;
  std::memcpy(dir, path, dir_len);
  dir[dir_len] = '\0';
  return open_dir(at, dir);
}

// Follows the symbolic links that make up the last component of `path`,
// link by link and each relative to the directory that holds it, to a
// directory and a name in it. `st` describes what the name holds; st_mode
// is 0 for a name that does not exist. Returns the directory, or -1.
int bind_name(const char *path, char (&name)[NAME_MAX + 1], struct stat &st) {
  char cur[PATH_MAX];
  if (std::strlen(path) >= sizeof cur) return -1;
  std::strcpy(cur, path);
  int at = AT_FDCWD;
  for (int hop = 0; hop < max_link_hops; ++hop) {
    int dir = open_parent(at, cur, name);
    if (at != AT_FDCWD) ::close(at);
    if (dir < 0) return -1;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        st = {};
        return dir;
      }
      ::close(dir);
      return -1;
    }
    if (!S_ISLNK(st.st_mode)) return dir;
    ssize_t len = ::readlinkat(dir, name, cur, sizeof cur - 1);
    if (len <= 0) {
      ::close(dir);
      return -1;
    }
    cur[len] = '\0';
    at = dir;
  }
  if (at != AT_FDCWD) ::close(at);
  return -1;  // a loop of links
}

// "." + name + "." + six random characters, the name cut short where needed
// so that it fits in a directory entry.
void fresh_name(const char *name, char (&out)[NAME_MAX + 1]) {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[6] = {};
  if (::getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // No entropy yet at boot: the exclusive creation still keeps it safe.
    unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761u ^ reinterpret_cast<unsigned long>(&r);
    for (auto &c : r) c = static_cast<unsigned char>(mix >>= 5);
  }
  constexpr int room = NAME_MAX - static_cast<int>(sizeof "..XXXXXX" - 1);
  std::snprintf(out, sizeof out, ".%.*s.%c%c%c%c%c%c", room, name, letters[r[0] % 62], letters[r[1] % 62],
                letters[r[2] % 62], letters[r[3] % 62], letters[r[4] % 62], letters[r[5] % 62]);
}

// The descriptor the caller opened on the file `st` describes that the path
// goes through: the one the path spells, or standard output or error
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
  out.direct = true;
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

// The result's file in the target's directory: unnamed where the file system
// has them, else a hidden name registered for removal. Returns -1 with errno
// set when the directory takes no new file.
int create_temp(out_file &out) {
  int fd = ::openat(out.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fresh_name(out.name, out.temp);
    // No signal may come between the file's creation and its registration
    // for removal, or it would stay behind.
    signals_blocked held;
    fd = ::openat(out.dir, out.temp, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      cleanup::add_temp(out.dir, out.temp);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  int saved = errno;
  out.temp[0] = '\0';
  errno = saved;
  return -1;
}

// Gives the new file `to` what the old file `from` has besides its bytes:
// owner and group, mode, and every extended attribute (ACLs and security
// labels among them), dropping any `to` was given that `from` lacks (an ACL
// inherited from the directory). Returns 0, or 1 when something could not
// be given: the new file would then not be the same file to everyone.
int copy_attributes(int from, int to, const struct stat &st) {
  struct stat now;
  if (::fstat(to, &now) != 0) return 1;
  // Owner first: a change of owner clears the set-id bits the mode may hold.
  if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) && ::fchown(to, st.st_uid, st.st_gid) != 0) return 1;
  if (::fchmod(to, st.st_mode & 07777) != 0) return 1;

  constexpr std::size_t list_max = 64 * 1024, value_max = 64 * 1024;  // the system's own limits
  std::unique_ptr<char[]> names(new (std::nothrow) char[list_max]);
  std::unique_ptr<char[]> given(new (std::nothrow) char[list_max]);
  std::unique_ptr<char[]> value(new (std::nothrow) char[value_max]);
  if (!names || !given || !value) return 1;
  ssize_t len = ::flistxattr(from, names.get(), list_max);
  if (len < 0) return errno == ENOTSUP ? 0 : 1;
  ssize_t given_len = ::flistxattr(to, given.get(), list_max);
  if (given_len < 0) given_len = 0;
  for (ssize_t i = 0; i < given_len; i += static_cast<ssize_t>(std::strlen(given.get() + i)) + 1) {
    const char *name = given.get() + i;
    bool kept = false;
    for (ssize_t j = 0; j < len && !kept; j += static_cast<ssize_t>(std::strlen(names.get() + j)) + 1)
      kept = std::strcmp(name, names.get() + j) == 0;
    if (!kept && ::fremovexattr(to, name) != 0) return 1;
  }
  for (ssize_t i = 0; i < len; i += static_cast<ssize_t>(std::strlen(names.get() + i)) + 1) {
    const char *name = names.get() + i;
    ssize_t n = ::fgetxattr(from, name, value.get(), value_max);
    if (n < 0 || ::fsetxattr(to, name, value.get(), static_cast<std::size_t>(n), 0) != 0) return 1;
  }
  return 0;
}

int pwrite_full(int fd, const unsigned char *p, std::size_t n, off_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 1;
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return 0;
}

// Copies the finished result into the existing target, which keeps its
// inode and so every name, owner and attribute. The room is reserved before
// the first byte is overwritten; a signal waits until the copy is done.
int copy_into_target(out_file &out) {
  struct stat st;
  if (::fstat(out.fd, &st) != 0) return 1;
  const off_t size = st.st_size;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[copy_block]);
  if (!buf) return 1;
  signals_blocked held;
  if (size > 0 && ::fallocate(out.target, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    // Give back what was reserved beyond the old end; the bytes are untouched.
    struct stat old;
    if (::fstat(out.target, &old) == 0) {
      // Should that fail, only unused room stays; the bytes are as they were.
      [[maybe_unused]] int released = ::ftruncate(out.target, old.st_size);
    }
    return 1;
  }
  for (off_t at = 0; at < size;) {
    ssize_t got = ::pread(out.fd, buf.get(), copy_block, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 1;
    if (pwrite_full(out.target, buf.get(), static_cast<std::size_t>(got), at) != 0) return 1;
    at += got;
  }
  if (::ftruncate(out.target, size) != 0) return 1;
  return out.durable && ::fdatasync(out.target) != 0 ? 1 : 0;
}

// Gives the finished unnamed file a fresh hidden name in the directory.
int link_fresh(out_file &out, char (&name)[NAME_MAX + 1]) {
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", out.fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fresh_name(out.name, name);
    if (::linkat(out.fd, "", out.dir, name, AT_EMPTY_PATH) == 0) return 0;
    // Older systems let only the privileged link by descriptor.
    if (errno != EEXIST && ::linkat(AT_FDCWD, proc, out.dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return 1;
  }
  return 1;
}

// Puts the finished file in the target's place by a rename. Returns 0, or 1
// with the target as it was.
int rename_over(out_file &out) {
  if (out.durable && ::fdatasync(out.fd) != 0) return 1;
  const bool named = out.temp[0] != '\0';
  {
    // Between the link and the rename the result has a name of its own; a
    // caught signal waits until it has the target's.
    signals_blocked held;
    char fresh[NAME_MAX + 1];
    const char *from = out.temp;
    if (!named) {
      // A new target takes its name at once, unless the name was taken meanwhile.
      if (!out.existed && ::linkat(out.fd, "", out.dir, out.name, AT_EMPTY_PATH) == 0) return 0;
      if (link_fresh(out, fresh) != 0) return 1;
      from = fresh;
    }
    if (::renameat(out.dir, from, out.dir, out.name) != 0) {
      if (!named) ::unlinkat(out.dir, fresh, 0);
      return 1;
    }
    if (named) {
      cleanup::remove_temp(out.temp);
      out.temp[0] = '\0';
    }
  }
  // The directory entry, too, must reach the disk for the new file to be the
  // one found after a crash. A directory open only as a path cannot be
  // flushed; the rename stands either way.
  if (out.durable) ::fsync(out.dir);
  return 0;
}

void close_fd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

int out_open(out_file &out, const char *path) {
  if (path == nullptr || path[0] == '\0') return 1;
  // A standard stream closed at the start, or the pipe standard input reads.
  if (standard_path_refused(path, true)) return 1;
  struct stat st;
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 1;
    if (!S_ISREG(st.st_mode)) {
      int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
      // A pipe or terminal of another user's, handed on (through sudo),
      // cannot be opened again by name: its descriptor is written instead.
      if (fd < 0 && errno == EACCES)
        if (int own = caller_stream_on(path, st); own >= 0) return open_caller_stream(out, own);
      return open_direct(out, fd);
    }
    if (int fd = caller_stream_on(path, st); fd >= 0) return open_caller_stream(out, fd);
    // Another process's descriptor (/proc/PID/fd/N), or a file whose names
    // are all gone, is reached only through the kernel's own link: it is
    // opened by the path and appended to, as a descriptor passed by name is.
    if (names_descriptor(path) || st.st_nlink == 0)
      return open_direct(out, ::open(path, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC));
  } else if (errno != ENOENT && errno != ENAMETOOLONG) {
    return 1;
  } else if (names_descriptor(path)) {
    return 1;  // no such descriptor: its number is no name to create
  }

  out.dir = bind_name(path, out.name, st);
  if (out.dir < 0) return 1;
  if (st.st_mode != 0) {
    // Replaced only if it could be written: the same file the first look
    // found, opened for writing without truncation and without following a
    // link planted since.
    if (!S_ISREG(st.st_mode)) return 1;
    out.target = ::openat(out.dir, out.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat now;
    if (out.target < 0 || ::fstat(out.target, &now) != 0 || !same_file(now, st))
      return 1;
    out.existed = out.regular = true;
    out.mode = st.st_mode & 07777;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
  }

  out.fd = create_temp(out);
  if (out.fd < 0) {
    // A directory that takes no new file still lets an existing file be
    // rewritten: the result waits in TMPDIR.
    if (!out.existed) return 1;
    out.fd = open_spool();
    if (out.fd < 0) return 1;
    out.in_place = true;
    return 0;
  }
  if (!out.existed) {
    // A new file stays owner-only, whatever the umask.
    if (::fchmod(out.fd, 0600) != 0) return 1;
    return 0;
  }
  out.in_place = st.st_nlink > 1 || copy_attributes(out.target, out.fd, st) != 0;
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
  return pwrite_full(out.fd, static_cast<const unsigned char *>(buf), n, offset);
}

int out_commit(out_file &out) {
  if (out.fd < 0) return 1;
  int failed = 0;
  if (out.direct) {
    failed = ::close(out.fd) != 0;
    out.fd = -1;
    return failed;
  }
  if (!out.in_place) {
    failed = rename_over(out);
    // A directory that refuses the rename (a sticky one, say) may still
    // let the existing file be rewritten.
    if (failed != 0 && out.existed) failed = copy_into_target(out);
  } else {
    failed = copy_into_target(out);
  }
  out_discard(out);
  return failed;
}

void out_discard(out_file &out) {
  close_fd(out.fd);
  if (out.temp[0] != '\0') {
    signals_blocked held;
    ::unlinkat(out.dir, out.temp, 0);
    cleanup::remove_temp(out.temp);
    out.temp[0] = '\0';
  }
  close_fd(out.target);
  close_fd(out.dir);
}

bool out_is_file(const out_file &out, int fd) {
  struct stat st;
  return out.regular && fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == out.dev && st.st_ino == out.ino;
}

int out_check_input(out_file &out, int fd) {
  if (!out_is_file(out, fd)) return 0;
  if (out.direct) return 1;
  out.durable = true;
  return 0;
}

out_file::~out_file() { out_discard(*this); }

}  // namespace oskel

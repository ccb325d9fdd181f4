// Output files that replace their target only when they are complete, and
// faithfully.
//
// A regular target (or a path that does not exist yet) is bound once, by the
// kernel's own rules: the kernel resolves the path, its directory is opened
// by the kernel's walk, a symbolic link that is the target then is followed
// only where the kernel follows it (fs.protected_symlinks), and the walk must
// end at the very file the kernel found. An existing file is opened for
// writing relative to its directory without following a link; in a sticky
// directory it is opened as for creation, as a shell's `>` opens it, so that
// the kernel refuses another user's file there (fs.protected_regular). From
// then on only those descriptors and the final name are used. The walk is
// bind_name, in symlink_walk.cpp.
//
// The result goes to an unnamed file in that directory (O_TMPFILE), mode
// 0600 and the caller's; at commit it is linked to a fresh hidden name and
// renamed over the target, the only moment it has a name of its own, and
// only then, through its descriptor, takes the old file's owner, group,
// mode, ACL and extended attributes. Its bytes are on the disk before the
// first name step, and the directory after the last, so that a power loss
// at any moment leaves the old file or the complete new one, never a name
// on a short file. Where the file system has no unnamed
// files, a hidden named file (0600, the caller's) takes its place and is
// unlinked on failure and by the signal handlers.
//
// Whether the result is renamed over the target or copied into it is decided
// before anything is written: where a new file cannot be the same file to
// every name and user (the target has other links, an owner or an attribute
// the caller cannot give), the target is a mount point (a file mounted over
// the name), the directory is append-only, or its sticky bit would refuse
// the rename, the finished result is copied into the existing file
// instead. That copy starts only once its room is reserved, or known
// to be free where the file system cannot reserve, and signals wait until it
// is done. An error on the way (a flush, the link, the rename) fails the
// command with the target as it was; it never selects the other way.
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
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <memory>
#include <new>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "output/attributes.h"
#include "sysio/cleanup_registry.h"
#include "output/direct_target.h"
#include "sysio/io.h"
#include "sysio/room.h"
#include "sysio/spool.h"
#include "output/output.h"
#include "sysio/process.h"
#include "sysio/secrets.h"
#include "sysio/symlink_walk.h"

namespace oskel {

namespace {

// Bytes written to a result between two starts of its write-back.
constexpr std::uint64_t writeback_step = std::uint64_t{8} << 20;

// True when the directory lets names be added but never removed or replaced
// (chattr +a): a temporary there could neither be renamed over the target
// nor removed.
bool append_only(int dir) {
  struct statx sx;
  if (::statx(dir, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
    return (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
  // A file system that does not report it through statx may still answer
  // the older call, on a directory opened for reading.
  int flags = 0;
  return ::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

// True when the caller may replace or remove other users' names in a sticky
// directory (CAP_FOWNER in its effective set).
bool may_override_sticky() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  return ((data[CAP_FOWNER / 32].effective >> (CAP_FOWNER % 32)) & 1u) != 0;
}

// True when the sticky bit of the directory `dir_st` would refuse a rename
// over the file `st`: neither belongs to the caller, who has no CAP_FOWNER.
bool sticky_refuses_rename(const struct stat &dir_st, const struct stat &st) {
  if ((dir_st.st_mode & S_ISVTX) == 0) return false;
  const uid_t me = ::geteuid();
  return st.st_uid != me && dir_st.st_uid != me && !may_override_sticky();
}

// The id of the mount the descriptor `fd` is on, as its entry in
// /proc/self/fdinfo tells it (kernels before 5.8 tell it only there), or
// -1.
long long mount_id(int fd) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  std::FILE *f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  long long id = -1;
  char line[128];
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "mnt_id: %lld", &id) == 1) break;
  std::fclose(f);
  return id;
}

// True when the open target is the root of a mount of its own (a file
// mounted over the name): no rename can replace it, only a copy into it.
bool mount_root(int target, int dir, const struct stat &dir_st) {
  struct statx sx;
  if (::statx(target, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Older kernels: a mount other than its directory's, where /proc tells;
  // else a file of another file system than its directory's.
  const long long here = mount_id(target), there = mount_id(dir);
  if (here >= 0 && there >= 0) return here != there;
  struct stat st;
  return ::fstat(target, &st) == 0 && st.st_dev != dir_st.st_dev;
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

// The result's file in the target's directory: unnamed where the file system
// has them, else (where `named` allows) a hidden name registered for
// removal. Either is 0600 and the caller's. Returns -1 with errno set when
// the directory takes no new file.
int create_temp(out_file &out, bool named) {
  int fd = ::openat(out.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) || !named) return fd;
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

// Removes the named temporary file, where there is one. Returns 0, or 1
// when it could not be removed.
int drop_temp(out_file &out) {
  if (out.temp[0] == '\0') return 0;
  signals_blocked held;
  int failed = ::unlinkat(out.dir, out.temp, 0) != 0 && errno != ENOENT;
  cleanup::remove_temp(out.temp);
  out.temp[0] = '\0';
  return failed;
}

// Copies the finished result into the existing target, which keeps its
// inode and so every name, owner and attribute. The room is reserved before
// the first byte is overwritten; a signal waits until the copy is done.
int copy_into_target(out_file &out) {
  struct stat st;
  if (::fstat(out.fd, &st) != 0) return 1;
  const off_t size = st.st_size;
  block_buffer buf(block_size);
  if (!buf.data) return 1;
  signals_blocked held;
  if (room_to_overwrite(out.target, size) != 0) return 1;
  if (copy_range(out.fd, 0, out.target, 0, static_cast<std::uint64_t>(size), buf) != 0) return 1;
  if (::ftruncate(out.target, size) != 0) return 1;
  return ::fdatasync(out.target) != 0 ? 1 : 0;
}

// Gives the finished unnamed file the name `name` in the directory; fails
// with EEXIST where the name is taken.
int link_as(out_file &out, const char *name) {
  if (::linkat(out.fd, "", out.dir, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return 1;
  // Older systems let only the privileged link by descriptor.
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", out.fd);
  return ::linkat(AT_FDCWD, proc, out.dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : 1;
}

// Gives the finished unnamed file a fresh hidden name in the directory.
int link_fresh(out_file &out, char (&name)[NAME_MAX + 1]) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fresh_name(out.name, name);
    if (link_as(out, name) == 0) return 0;
    if (errno != EEXIST) return 1;
  }
  return 1;
}

// Flushes what a name step changed. A directory open only as a path
// (EBADF), or a file system that cannot flush (EINVAL, EROFS), is no error.
int flush_after_naming(int fd) {
  return ::fsync(fd) != 0 && errno != EBADF && errno != EINVAL && errno != EROFS ? 1 : 0;
}

// Puts the finished file in the target's place by a rename (a new target:
// by a link), and then gives it the old file's owner, group, mode and
// attributes through its descriptor. Returns 0, or 1: with the target as it
// was when the flush, the link or the rename failed, nothing of the result
// left behind where it could be removed; with the whole result in the
// target's place when only a flush after the rename failed.
int rename_over(out_file &out) {
  // Every byte reaches the disk before any step names the file. A journal
  // that commits the name first records it over blocks still unwritten: a
  // power loss then leaves the target's name on zeros or on a short file,
  // with the old file gone. The flush also makes the name steps quick on
  // file systems that would write the data inside them.
  if (::fdatasync(out.fd) != 0) return 1;
  const bool named = out.temp[0] != '\0';
  int failed = 0;
  {
    // Between the link and the rename the result has a name of its own; a
    // caught signal waits until it has the target's.
    signals_blocked held;
    char fresh[NAME_MAX + 1] = {};
    const char *from = out.temp;
    bool placed = false;
    if (!named && out.mode == out_mode::create) {
      // A new target takes its name at once, unless the name was taken
      // meanwhile; in an append-only directory it could not be taken back.
      placed = link_as(out, out.name) == 0;
      if (!placed && (errno != EEXIST || out.append_only)) return 1;
    }
    if (!placed && !named) {
      if (link_fresh(out, fresh) != 0) return 1;
      from = fresh;
    }
    if (!placed && ::renameat(out.dir, from, out.dir, out.name) != 0) {
      // The name of its own goes again (a named temporary goes at discard).
      if (!named) {
        [[maybe_unused]] int removed = ::unlinkat(out.dir, fresh, 0);
      }
      return 1;
    }
    if (named && !placed) {
      cleanup::remove_temp(out.temp);
      out.temp[0] = '\0';
    }
    if (out.mode == out_mode::replace) {
      // The old file, still open, lends what it had besides its bytes. Up to
      // now the new file was the caller's alone; a caught signal waits until
      // it has them.
      struct stat old;
      failed = ::fstat(out.target, &old) != 0 || copy_attributes(out.target, out.fd, old) != 0;
    }
  }
  // The directory entry, too, must reach the disk for the new file to be the
  // one found after a crash, and a replaced file's owner and mode with it.
  // An error there fails the command, although the name stands and the
  // target holds the whole result: the caller cannot count on it surviving
  // a crash.
  if (flush_after_naming(out.dir) != 0) failed = 1;
  if (out.mode == out_mode::replace && flush_after_naming(out.fd) != 0) failed = 1;
  return failed;
}

// Starts the write-back of what the result holds so far once another
// writeback_step bytes have been written to it, so that the flush before
// its name steps finds little left to write. Not for a result that is only
// copied into its target (the target is flushed), nor for one written
// directly. Any error shows again at the flush.
void start_writeback(out_file &out, std::size_t n) {
  if (out.mode != out_mode::create && out.mode != out_mode::replace) return;
  if (out.unsent.fetch_add(n, std::memory_order_relaxed) + n < writeback_step) return;
  out.unsent.store(0, std::memory_order_relaxed);
  [[maybe_unused]] int started = ::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Whether a new file in the target's directory can take every attribute of
// the existing target `st`, tried on an unnamed file of its own that never
// holds a byte of the result (the result's file stays the caller's and
// 0600 until it has the target's name). A probe that had to be named loses
// its name before it takes anything of the target's, so that no kill can
// leave a file of another's owner or mode behind. Sets `can`. Returns 0,
// or 1 when a named probe could not be removed.
int probe_attributes(out_file &out, const struct stat &st, bool &can) {
  can = false;
  int probe = create_temp(out, !out.append_only);
  if (probe < 0) return 0;
  if (drop_temp(out) != 0) {
    ::close(probe);
    return 1;
  }
  can = copy_attributes(out.target, probe, st) == 0;
  ::close(probe);
  return 0;
}

// True when the descriptor is on overlayfs.
bool on_overlay(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC;
}

// True when the target just opened as `now`, which is not the bound file
// `st`, is that file copied up: on overlayfs the first open for writing
// copies a file of the lower layer into the upper one, and one with several
// links there comes out with another inode number. The name then resolves
// to the opened file, which still has the bound one's size, mode, owner and
// time of change of its bytes.
bool copied_up(const out_file &out, const struct stat &st, const struct stat &now) {
  struct stat named;
  return now.st_dev == st.st_dev && now.st_size == st.st_size && now.st_mode == st.st_mode &&
         now.st_uid == st.st_uid && now.st_gid == st.st_gid && now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == st.st_mtim.tv_nsec && on_overlay(out.target) &&
         ::fstatat(out.dir, out.name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, now);
}

// Opens the bound existing target `st` for writing, without truncation and
// without following a link planted since. In a sticky directory it is
// opened as for creation, as a shell's `>` opens it, so that the kernel
// refuses another user's file there under fs.protected_regular; elsewhere
// the name is only opened, so that a file removed meanwhile is not created
// early. On overlayfs a file the caller may read and write is opened for
// reading only: an open for writing would copy a file of the lower layer
// up (and split its links there) even for a command refused later; the
// copy into it opens it for writing at commit (open_for_copy). Returns 0,
// or 1 when it cannot be opened or is not that file.
int open_target(out_file &out, const struct stat &st, bool sticky) {
  const int how = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (sticky ? O_CREAT : 0);
  out.target = -1;
  if (on_overlay(out.dir) && ::faccessat(out.dir, out.name, W_OK, AT_EACCESS) == 0)
    out.target = ::openat(out.dir, out.name, O_RDONLY | how, 0600);
  if (out.target < 0) out.target = ::openat(out.dir, out.name, O_WRONLY | how, 0600);
  struct stat now;
  if (out.target < 0 || ::fstat(out.target, &now) != 0) return 1;
  if (same_file(now, st) || copied_up(out, st, now)) {
    // Opened without waiting (in case a FIFO took the name); a regular file
    // is written the ordinary way.
    return ::fcntl(out.target, F_SETFL, 0) == 0 ? 0 : 1;
  }
  // The file was removed between the look and the open, and the open made
  // an empty one of the caller's: it goes again while it still holds the
  // name (only the directory's owner could have swapped it in a sticky one).
  struct stat named;
  if (sticky && now.st_uid == ::geteuid() && now.st_size == 0 && now.st_nlink == 1 &&
      ::fstatat(out.dir, out.name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, now)) {
    [[maybe_unused]] int removed = ::unlinkat(out.dir, out.name, 0);
  }
  return 1;
}

// The target opened for reading only (on overlayfs, see open_target),
// opened again for writing before the result is copied into it. Through
// its descriptor's link in /proc the open finds the very file, whatever
// holds its name now; without /proc, by its name, which must then resolve
// to that file, copied up or not (both descriptors then show the same).
// Returns 0 or 1.
int open_for_copy(out_file &out) {
  const int flags = ::fcntl(out.target, F_GETFL);
  if (flags < 0) return 1;
  if ((flags & O_ACCMODE) != O_RDONLY) return 0;
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", out.target);
  int fd = ::open(proc, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(out.dir, out.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat was, now;
    if (fd >= 0 && (::fstat(out.target, &was) != 0 || ::fstat(fd, &now) != 0 || !same_file(was, now) ||
                    ::fcntl(fd, F_SETFL, 0) != 0)) {
      ::close(fd);
      return 1;
    }
  }
  if (fd < 0) return 1;
  ::close(out.target);
  out.target = fd;
  return 0;
}

void close_fd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Binds the target's name in its directory and, for an existing regular
// target (`st` of it, or zeroed), chooses now, once, the way the result
// replaces it. Returns 0 or 1.
int bind_target(out_file &out, const char *path, struct stat &st) {
  out.dir = bind_name(path, out.name, st);
  if (out.dir < 0) return 1;
  struct stat dir_st;
  if (::fstat(out.dir, &dir_st) != 0) return 1;
  out.append_only = append_only(out.dir);
  if (st.st_mode == 0) return 0;
  // Replaced only if it could be written: the same file the kernel found.
  if (open_target(out, st, (dir_st.st_mode & S_ISVTX) != 0) != 0) return 1;
  out.regular = true;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  bool attributes = false;
  const bool keep_inode =
      st.st_nlink > 1 || out.append_only || sticky_refuses_rename(dir_st, st) || mount_root(out.target, out.dir, dir_st);
  if (!keep_inode && probe_attributes(out, st, attributes) != 0) return 1;
  out.mode = keep_inode || !attributes ? out_mode::copy_into : out_mode::replace;
  return 0;
}

// The result's own file, beside the target or, where its directory takes no
// new file but the target exists, in TMPDIR. Returns 0 or 1.
int open_result(out_file &out) {
  out.fd = create_temp(out, !out.append_only);
  if (out.fd < 0) {
    // A directory that takes no new file still lets an existing file be
    // rewritten: the result waits in TMPDIR.
    if (out.mode == out_mode::create) return 1;
    out.fd = open_spool();
    if (out.fd < 0) return 1;
    out.mode = out_mode::copy_into;
    return 0;
  }
  // Owner-only whatever the umask, until the result holds the target's name;
  // a file that shows no group or other bit needs no step that failed, and
  // one on a file system without modes cannot take it (give_mode).
  struct stat st;
  if (give_mode(out.fd, 0600) != 0 && (::fstat(out.fd, &st) != 0 || (st.st_mode & 077) != 0)) return 1;
  // A result copied into the target needs no name of its own: a named one
  // goes at once, so that no kill can leave it.
  if (out.mode == out_mode::copy_into && drop_temp(out) != 0) return 1;
  return 0;
}

}  // namespace

int out_open(out_file &out, const char *path) {
  if (path == nullptr || path[0] == '\0') return 1;
  // A standard stream closed at the start, or the pipe standard input reads.
  if (standard_path_refused(path, true)) return 1;
  struct stat st;
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 1;
    if (const int direct = open_written_directly(out, path, st); direct >= 0) return direct;
  } else if (errno != ENOENT && errno != ENAMETOOLONG) {
    return 1;
  } else if (names_descriptor(path)) {
    return 1;  // no such descriptor: its number is no name to create
  }
  if (bind_target(out, path, st) != 0) return 1;
  return open_result(out);
}

int out_write(out_file &out, const void *buf, std::size_t n) {
  if (out.fd < 0) return 1;
  // Written directly, the bytes must follow what standard output already holds.
  if (out.mode == out_mode::direct) std::fflush(stdout);
  if (write_full(out.fd, buf, n) != 0) return 1;
  start_writeback(out, n);
  return 0;
}

int out_pwrite(out_file &out, const void *buf, std::size_t n, off_t offset) {
  if (out.fd < 0 || out.mode == out_mode::direct) return 1;
  if (pwrite_full(out.fd, buf, n, offset) != 0) return 1;
  start_writeback(out, n);
  return 0;
}

int out_commit(out_file &out) {
  if (out.fd < 0) return 1;
  int failed = 0;
  if (out.mode == out_mode::direct) {
    failed = ::close(out.fd) != 0;
    out.fd = -1;
    return failed;
  }
  // The way was chosen at out_open; a failure here never selects the other.
  if (out.mode == out_mode::copy_into && open_for_copy(out) != 0) failed = 1;
  if (failed == 0) failed = out.mode == out_mode::copy_into ? copy_into_target(out) : rename_over(out);
  if (drop_temp(out) != 0) failed = 1;
  out_discard(out);
  return failed;
}

void out_discard(out_file &out) {
  close_fd(out.fd);
  // After a failure there is nothing more to report than the failure.
  [[maybe_unused]] int kept = drop_temp(out);
  close_fd(out.target);
  close_fd(out.dir);
}

bool out_is_file(const out_file &out, int fd) {
  struct stat st;
  return out.regular && fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == out.dev && st.st_ino == out.ino;
}

int out_check_input(out_file &out, int fd) {
  return out_is_file(out, fd) && out.mode == out_mode::direct ? 1 : 0;
}

out_file::~out_file() { out_discard(*this); }

}  // namespace oskel

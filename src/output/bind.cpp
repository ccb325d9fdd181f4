// The target, bound once, and the way its result will replace it.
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
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "output/attributes.h"
#include "output/bind.h"
#include "output/temp.h"
#include "sysio/standard.h"
#include "sysio/symlink_walk.h"

namespace oskel {

namespace {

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
  attribute_room room;
  can = make_attribute_room(room) == 0 && copy_attributes(out.target, probe, st, room) == 0;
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

}  // namespace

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

}  // namespace oskel

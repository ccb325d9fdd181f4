// The symbolic link walk by the kernel's rules: a target path bound to a
// directory descriptor and a name in it, following links only where the
// kernel itself follows them and ending at the very file the kernel found.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio/standard.h"
#include "sysio/symlink_walk.h"

namespace oskel {

namespace {

// Opens a directory for the *at calls; read access is not needed for them,
// only for flushing it, so a directory that cannot be read still serves.
int open_dir(int at, const char *path) {
  int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

}  // namespace

int open_parent(int at, const char *path, char (&name)[NAME_MAX + 1]) {
  const char *slash = std::strrchr(path, '/');
  const char *last = slash == nullptr ? path : slash + 1;
  std::size_t len = std::strlen(last);
  if (len == 0 || len > NAME_MAX) return -1;
  std::memcpy(name, last, len + 1);
  if (slash == nullptr) return open_dir(at, ".");
  // The directory part is opened as "DIR/.", so that a link that ends it is
  // followed as the kernel follows a directory component of the whole path:
  // fs.protected_symlinks judges only the last component, which the walk
  // looks at itself.
  char dir[PATH_MAX];
  const std::size_t dir_len = static_cast<std::size_t>(slash - path);
  if (dir_len + 3 > sizeof dir) return -1;
  std::memcpy(dir, path, dir_len);
  std::memcpy(dir + dir_len, "/.", 3);
  return open_dir(at, dir);
}

int bind_name(const char *path, char (&name)[NAME_MAX + 1], struct stat &st) {
  struct stat found {};
  if (::stat(path, &found) != 0) {
    if (errno != ENOENT) return -1;
    found = {};
  }
  if (found.st_mode != 0 && !S_ISREG(found.st_mode)) return -1;
  int dir = open_parent(AT_FDCWD, path, name);
  for (int hop = 0; dir >= 0 && hop < max_link_hops; ++hop) {
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && found.st_mode == 0) {
        st = {};
        return dir;
      }
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (S_ISREG(st.st_mode) && found.st_mode != 0 && same_file(st, found)) return dir;
      break;  // not the file the kernel found, or no regular file
    }
    struct stat through, again;
    if (::fstatat(dir, name, &through, 0) != 0 && errno != ENOENT) break;
    char text[PATH_MAX];
    ssize_t len = ::readlinkat(dir, name, text, sizeof text - 1);
    if (len <= 0 || ::fstatat(dir, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, st)) break;
    text[len] = '\0';
    int next = open_parent(dir, text, name);
    ::close(dir);
    dir = next;
  }
  if (dir >= 0) ::close(dir);
  return -1;
}

}  // namespace oskel

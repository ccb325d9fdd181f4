// Owner, group, mode and extended attributes given from one file to
// another.
#include "output/attributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace oskel {

int give_mode(int fd, mode_t mode) {
  const int given = ::fchmod(fd, mode);
  const int err = errno;
  if (given == 0 || err == ENOSYS || err == EOPNOTSUPP) return 0;
  struct stat st;
  // Only the file system refuses the owner a mode; a fresh file has no
  // immutable flag that could. Another's file may refuse the caller.
  return err == EPERM && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() ? 0 : 1;
}

namespace {

constexpr std::size_t list_max = 64 * 1024, value_max = 64 * 1024;  // the system's own limits

}  // namespace

int make_attribute_room(attribute_room &room) {
  room.names.reset(new (std::nothrow) char[list_max]);
  room.given.reset(new (std::nothrow) char[list_max]);
  room.value.reset(new (std::nothrow) char[value_max]);
  return room.names && room.given && room.value ? 0 : 1;
}

int copy_attributes(int from, int to, const struct stat &st, attribute_room &room) {
  struct stat now;
  if (::fstat(to, &now) != 0) return 1;
  // Owner first: a change of owner clears the set-id bits the mode may hold.
  if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) && ::fchown(to, st.st_uid, st.st_gid) != 0) return 1;
  if (give_mode(to, st.st_mode & 07777) != 0) return 1;

  char *const names = room.names.get(), *const given = room.given.get(), *const value = room.value.get();
  ssize_t len = ::flistxattr(from, names, list_max);
  if (len < 0) return errno == ENOTSUP ? 0 : 1;
  ssize_t given_len = ::flistxattr(to, given, list_max);
  if (given_len < 0) given_len = 0;
  for (ssize_t i = 0; i < given_len; i += static_cast<ssize_t>(std::strlen(given + i)) + 1) {
    const char *name = given + i;
    bool kept = false;
    for (ssize_t j = 0; j < len && !kept; j += static_cast<ssize_t>(std::strlen(names + j)) + 1)
      kept = std::strcmp(name, names + j) == 0;
    if (!kept && ::fremovexattr(to, name) != 0) return 1;
  }
  for (ssize_t i = 0; i < len; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    const char *name = names + i;
    ssize_t n = ::fgetxattr(from, name, value, value_max);
    if (n < 0 || ::fsetxattr(to, name, value, static_cast<std::size_t>(n), 0) != 0) return 1;
  }
  return 0;
}

}  // namespace oskel

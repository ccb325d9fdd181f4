// Room in a file taken before it is written: the blocks are allocated as
// one unwritten extent, so that the writes that follow find them, and room
// a refused reservation took in part is given back.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "sysio/room.h"

namespace oskel {

namespace {

// Short of room, ext4 keeps what it could take: cutting the file at its own
// length gives that back. Should the cut fail, only unused room stays; the
// bytes are as they were.
void give_back_past_end(int fd) {
  struct stat now;
  if (::fstat(fd, &now) == 0) {
    [[maybe_unused]] const int cut = ::ftruncate(fd, now.st_size);
  }
}

}  // namespace

room_taken take_room(int fd, off_t at, off_t len) {
  if (len <= 0) return room_taken::yes;
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, len) == 0) return room_taken::yes;
  if (errno == EOPNOTSUPP || errno == ENOSYS) return room_taken::unsupported;
  give_back_past_end(fd);
  return room_taken::no;
}

int room_to_overwrite(int target, off_t size) {
  if (size <= 0) return 0;
  const room_taken taken = take_room(target, 0, size);
  if (taken != room_taken::unsupported) return taken == room_taken::yes ? 0 : 1;
  struct statvfs vfs;
  if (::fstatvfs(target, &vfs) != 0) return 1;
  const unsigned long long block = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const unsigned long long need = static_cast<unsigned long long>(size);
  const unsigned long long margin = need / 32 + 16 * block;
  return static_cast<unsigned long long>(vfs.f_bavail) * block >= need + margin ? 0 : 1;
}

}  // namespace oskel

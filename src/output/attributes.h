// What a file has besides its bytes, given from one file to another when a
// result takes an existing target's place. Shared by output.cpp alone.
#ifndef OSKEL_OUTPUT_ATTRIBUTES_H
#define OSKEL_OUTPUT_ATTRIBUTES_H

#include <sys/stat.h>

#include <memory>

namespace oskel {

// Room for the names and values of a file's extended attributes, made
// before the steps that give them, which may not allocate.
struct attribute_room {
  std::unique_ptr<char[]> names, given, value;
};

// Makes the room. Returns 0, or 1 when memory is short.
int make_attribute_room(attribute_room &room);

// Gives the file `fd` the permission bits `mode`. A file system that holds
// no modes (FAT, exFAT, NTFS without its permissions option) cannot take
// that step: fchmod fails with ENOSYS or EOPNOTSUPP, or with EPERM on a
// file the caller owns, or it succeeds and the file shows another mode than
// the one given. That is accepted: every file there shows what the mount
// gives all of them, the old target as much as the new file. Returns 0, or
// 1 when a file system that holds modes refused it.
int give_mode(int fd, mode_t mode);

// Gives the new file `to` what the old file `from` has besides its bytes:
// owner and group, mode, and every extended attribute (ACLs and security
// labels among them), dropping any `to` was given that `from` lacks (an ACL
// inherited from the directory). Returns 0, or 1 when something could not
// be given: the new file would then not be the same file to everyone.
// Allocates nothing.
int copy_attributes(int from, int to, const struct stat &st, attribute_room &room);

}  // namespace oskel

#endif

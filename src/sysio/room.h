// Room in a file taken before it is written.
#ifndef OSKEL_SYSIO_ROOM_H
#define OSKEL_SYSIO_ROOM_H

#include <sys/types.h>

namespace oskel {

// What take_room did.
enum class room_taken {
  yes,          // the room is the file's
  no,           // the file system refused it (no room); what it took in part is given back
  unsupported,  // the file system cannot reserve room
};

// Takes the room for `len` bytes from `at` in the file `fd` without
// changing its length.
room_taken take_room(int fd, off_t at, off_t len);

// Room for `size` bytes in `target` before any of its bytes is overwritten:
// reserved where the file system can reserve, else known to be free, the
// whole result and a margin for the file system's own blocks (an overwrite
// may take new blocks, on a copy-on-write file system). Returns 0, or 1
// with the target's bytes as they were.
[[nodiscard]] int room_to_overwrite(int target, off_t size);

}  // namespace oskel

#endif

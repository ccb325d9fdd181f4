// Input files: a path opened for reading, refused where it names a
// directory.
#ifndef OSKEL_SYSIO_INPUT_H
#define OSKEL_SYSIO_INPUT_H

#include <sys/types.h>

namespace oskel {

// Opens `path` for reading. Returns the descriptor, or -1 when the path is
// absent, cannot be opened, or names a directory.
[[nodiscard]] int open_input(const char *path);

}  // namespace oskel

#endif

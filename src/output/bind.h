// Binding a command's target, once, by the kernel's rules, and choosing the
// way its result will take the target's place.
#ifndef OSKEL_OUTPUT_BIND_H
#define OSKEL_OUTPUT_BIND_H

#include <sys/stat.h>

#include "output/output.h"

namespace oskel {

// Binds the target's name in its directory and, for an existing regular
// target (`st` of it, or zeroed), chooses now, once, the way the result
// replaces it. Returns 0 or 1.
[[nodiscard]] int bind_target(out_file &out, const char *path, struct stat &st);
// The target opened for reading only (on overlayfs, see bind.cpp), opened
// again for writing before the result is copied into it. Returns 0 or 1.
[[nodiscard]] int open_for_copy(out_file &out);

}  // namespace oskel

#endif

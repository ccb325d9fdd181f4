// The targets a command writes directly: a pipe, a terminal or another
// device, the caller's own stream, another process's descriptor, a file
// whose names are all gone. Shared by output.cpp alone.
#ifndef OSKEL_OUTPUT_DIRECT_TARGET_H
#define OSKEL_OUTPUT_DIRECT_TARGET_H

#include <sys/stat.h>

#include "output/output.h"

namespace oskel {

// For an existing target `st` found at `path` that is not replaced by a
// file of its own, opens it to be written directly and returns out_open's
// result (0, or 1 when it cannot be opened); returns -1 when the target is
// a regular file to be replaced.
int open_written_directly(out_file &out, const char *path, const struct stat &st);

}  // namespace oskel

#endif

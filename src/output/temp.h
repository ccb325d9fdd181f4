// The result's own file in the target's directory: unnamed where the file
// system has such files, else under a hidden name registered for removal.
#ifndef OSKEL_OUTPUT_TEMP_H
#define OSKEL_OUTPUT_TEMP_H

#include <climits>

#include "output/output.h"

namespace oskel {

// "." + name + "." + six random characters, the name cut short where needed
// so that it fits in a directory entry.
void fresh_name(const char *name, char (&out)[NAME_MAX + 1]);
// The result's file in the target's directory: unnamed where the file system
// has them, else (where `named` allows) a hidden name registered for
// removal. Either is 0600 and the caller's. Returns -1 with errno set when
// the directory takes no new file.
[[nodiscard]] int create_temp(out_file &out, bool named);
// Removes the named temporary file, where there is one. Returns 0, or 1
// when it could not be removed.
[[nodiscard]] int drop_temp(out_file &out);

}  // namespace oskel

#endif

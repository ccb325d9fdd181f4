// What a file has besides its bytes, given from one file to another when a
// result takes an existing target's place. Shared by output.cpp alone.
#ifndef OSKEL_SYSIO_ATTRIBUTES_H
#define OSKEL_SYSIO_ATTRIBUTES_H

#include <sys/stat.h>

namespace oskel {

// Gives the new file `to` what the old file `from` has besides its bytes:
// owner and group, mode, and every extended attribute (ACLs and security
// labels among them), dropping any `to` was given that `from` lacks (an ACL
// inherited from the directory). Returns 0, or 1 when something could not
// be given: the new file would then not be the same file to everyone.
int copy_attributes(int from, int to, const struct stat &st);

}  // namespace oskel

#endif

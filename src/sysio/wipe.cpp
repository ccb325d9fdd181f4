// Wiping secrets. explicit_bzero is a call the compiler may not drop as a
// dead store, even when the memory is freed or goes out of scope next.
#include <cstring>

#include "sysio/scope.h"

namespace oskel {

void wipe(void *p, std::size_t n) { explicit_bzero(p, n); }

}  // namespace oskel

// Wiping secrets. explicit_bzero is a call the compiler may not drop as a
// dead store, even when the memory is freed or goes out of scope next.
#include <cstring>

#include <new>

#include "sysio/secrets.h"

namespace oskel {

void wipe(void *p, std::size_t n) { explicit_bzero(p, n); }

block_buffer::block_buffer(std::size_t n) : data(new (std::nothrow) std::uint8_t[n]) {
  if (data) size = used = n;
}

block_buffer::~block_buffer() {
  if (data) wipe(data.get(), used < size ? used : size);
}

}  // namespace oskel

// The guards of scope.h that hold a descriptor or a buffer; the terminal,
// signal and stream guards live beside what they guard.
#include <unistd.h>

#include <new>

#include "sysio/scope.h"

namespace oskel {

fd_holder::~fd_holder() {
  if (fd >= 0) ::close(fd);
}

block_buffer::block_buffer(std::size_t n) : data(new (std::nothrow) std::uint8_t[n]) {
  if (data) size = used = n;
}

block_buffer::~block_buffer() {
  if (data) wipe(data.get(), used < size ? used : size);
}

}  // namespace oskel

// Wiping secrets. explicit_bzero is a call the compiler may not drop as a
// dead store, even when the memory is freed or goes out of scope next.
#include <cstring>

#include <new>

#include "sysio/io.h"
#include "sysio/secrets.h"

namespace oskel {

void wipe(void *p, std::size_t n) { explicit_bzero(p, n); }

void aligned_free::operator()(std::uint8_t *p) const {
  ::operator delete[](p, std::align_val_t{buffer_alignment});
}

secret<std::uint8_t[]>::secret(std::size_t n)
    : data(static_cast<std::uint8_t *>(::operator new[](n, std::align_val_t{buffer_alignment}, std::nothrow))) {
  if (data) size = used = n;
}

secret<std::uint8_t[]>::~secret() {
  if (data) wipe(data.get(), used < size ? used : size);
}

int copy_range(int from, off_t from_at, int to, off_t to_at, std::uint64_t n, block_buffer &buf) {
  if (!buf.data || buf.size == 0) return 1;
  for (std::uint64_t done = 0; done < n;) {
    const std::size_t len = n - done < buf.size ? static_cast<std::size_t>(n - done) : buf.size;
    const off_t step = static_cast<off_t>(done);
    if (pread_full(from, buf.data.get(), len, from_at + step) != static_cast<long long>(len)) return 1;
    const int bad = to_at < 0 ? write_full(to, buf.data.get(), len) : pwrite_full(to, buf.data.get(), len, to_at + step);
    if (bad != 0) return 1;
    done += len;
  }
  return 0;
}

}  // namespace oskel

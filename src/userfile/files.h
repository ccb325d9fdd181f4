// Pieces the two user-file commands share: descriptors closed with their
// scope, the key table read from a signature file, and block buffers.
#ifndef OSKEL_USERFILE_FILES_H
#define OSKEL_USERFILE_FILES_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "keygen/keygen.h"
#include "sysio/sysio.h"

namespace oskel {

// A descriptor closed when it goes out of scope.
struct fd_holder {
  int fd = -1;
  explicit fd_holder(int f) : fd(f) {}
  fd_holder(const fd_holder &) = delete;
  fd_holder &operator=(const fd_holder &) = delete;
  ~fd_holder();
};

// Size of the blocks in which files are read and written.
inline constexpr std::size_t block_size = 32 * 1024;

// A block buffer that is wiped (it held plaintext) and freed with its scope.
struct block_buffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  explicit block_buffer(std::size_t n);
  block_buffer(const block_buffer &) = delete;
  block_buffer &operator=(const block_buffer &) = delete;
  ~block_buffer();
};

// Wipes a secret when it goes out of scope.
struct wipe_on_exit {
  void *p;
  std::size_t n;
  ~wipe_on_exit() { wipe(p, n); }
};

// Reads the first 256 bytes of a signature file. Returns 0, or 1 when the
// file holds fewer or cannot be read, or when `out` would replace it:
// writing over the signature file would destroy the key the command uses.
int read_key_table(int fd, const out_file &out, key_table &table);

// Prints the error line for `message` and gives the failure result.
int fail(const char *message);

// Copies `n` bytes from `fd` at `offset` to the end of `out`. Returns 0 or 1.
int copy_to(int fd, off_t offset, std::uint64_t n, out_file &out, block_buffer &buf);

}  // namespace oskel

#endif

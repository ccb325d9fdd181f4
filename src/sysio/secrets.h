// Secrets in memory: key texts, key tables, credentials and plaintext
// blocks are wiped before their memory is given up.
#ifndef OSKEL_SYSIO_SECRETS_H
#define OSKEL_SYSIO_SECRETS_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace oskel {

// Zeroes memory in a way the compiler cannot drop. The one way secrets
// (key texts, key tables, credentials, plaintext blocks) are wiped.
void wipe(void *p, std::size_t n);

// Wipes a secret when it goes out of scope.
struct wipe_on_exit {
  void *p;
  std::size_t n;
  ~wipe_on_exit() { wipe(p, n); }
};

// A buffer that is wiped (it held plaintext) and freed with its scope;
// `data` is null when memory ran out. Only its first `used` bytes are
// wiped: all of it, unless its user knows that less was ever written (a
// large buffer of which a small input used a few pages).
struct block_buffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::size_t used = 0;
  explicit block_buffer(std::size_t n);
  block_buffer(const block_buffer &) = delete;
  block_buffer &operator=(const block_buffer &) = delete;
  ~block_buffer();
};

}  // namespace oskel

#endif

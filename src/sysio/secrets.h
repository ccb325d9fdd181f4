// Secrets in memory: key texts, key tables, credentials and plaintext
// blocks live in a `secret`, which wipes them before their memory is given
// up.
#ifndef OSKEL_SYSIO_SECRETS_H
#define OSKEL_SYSIO_SECRETS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace oskel {

// Zeroes memory in a way the compiler cannot drop: the one way a secret is
// wiped.
void wipe(void *p, std::size_t n);

// Bytes of the blocks plaintext is copied through.
inline constexpr std::size_t block_size = 256 * 1024;

// A secret of a fixed size (a login and password, a key text, a key table,
// a header that holds them): `value`, zeroed at the start and wiped when it
// goes out of scope.
template <typename T>
struct secret {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  T value{};
  secret() = default;
  secret(const secret &) = delete;
  secret &operator=(const secret &) = delete;
  ~secret() { wipe(&value, sizeof value); }
};

// Where a buffer starts: on a page. The kernel copies between a pipe's or a
// file's pages and a buffer that does not start on a cache line at a
// fraction of its speed (a third of it, measured through a pipe).
inline constexpr std::size_t buffer_alignment = 4096;

// Frees a buffer made with buffer_alignment.
struct aligned_free {
  void operator()(std::uint8_t *p) const;
};

// A secret of a size known when it is made: a buffer of plaintext, on a
// page, freed with its scope; `data` is null when memory ran out. Only its
// first `used` bytes are wiped: all of it, unless its user knows that less
// was ever written (a large buffer of which a small input used a few pages).
template <>
struct secret<std::uint8_t[]> {
  std::unique_ptr<std::uint8_t[], aligned_free> data;
  std::size_t size = 0;
  std::size_t used = 0;
  explicit secret(std::size_t n);
  secret(const secret &) = delete;
  secret &operator=(const secret &) = delete;
  ~secret();
};
using block_buffer = secret<std::uint8_t[]>;

// Copies `n` bytes of the file `from` at `from_at` to `to`: at `to_at`, or
// where `to` stands when `to_at` is negative, through `buf`. The one way
// plaintext is copied between descriptors. Returns 0, or 1 on a read or
// write error or when `from` holds fewer bytes.
[[nodiscard]] int copy_range(int from, off_t from_at, int to, off_t to_at, std::uint64_t n, block_buffer &buf);

}  // namespace oskel

#endif

// The literal per-byte steps: one-position rotations, the linear search, and
// the substitution steps built from them. These are the reference that the
// stream form must match byte for byte.
#include <cstring>

#include "cipher/cipher.h"

extern "C" {

void __refresh_dt(unsigned char *buf, int n) {
  // A buffer of fewer than two bytes is its own rotation.
  if (buf == nullptr || n < 2) return;
  unsigned char last = buf[n - 1];
  std::memmove(buf + 1, buf, static_cast<std::size_t>(n - 1));
  buf[0] = last;
}

void __refresh_data(unsigned char *buf, int n, int count) {
  for (int i = 0; i < count; ++i) __refresh_dt(buf, n);
}

int __find_arr_index(unsigned char c, const unsigned char *arr, int len) {
  for (int i = 0; i < len; ++i)
    if (arr[i] == c) return i;
  return -1;
}

}  // extern "C"

namespace oskel {

std::uint8_t rotation_count(std::uint8_t k0) {
  int s = static_cast<std::int8_t>(k0);
  return static_cast<std::uint8_t>(s < 0 ? -s : s);
}

std::uint8_t encrypt_step(key_table &table, std::uint8_t plain) {
  std::uint8_t c = table[plain];
  __refresh_data(table.data(), static_cast<int>(table.size()), rotation_count(table[0]));
  return c;
}

std::uint8_t decrypt_step(key_table &table, std::uint8_t cipher) {
  int j = __find_arr_index(cipher, table.data(), static_cast<int>(table.size()));
  std::uint8_t plain = j < 0 ? 0xFF : static_cast<std::uint8_t>(j);
  __refresh_data(table.data(), static_cast<int>(table.size()), rotation_count(table[0]));
  return plain;
}

}  // namespace oskel

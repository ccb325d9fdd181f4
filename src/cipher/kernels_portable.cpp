// The portable kernels, for every processor. The checksum reads sixteen
// bytes per round through sixteen tables; the stream kernels are one lookup
// per byte.
#include <array>
#include <bit>
#include <cstring>

#include "cipher/kernels.h"

namespace oskel::kernels {
namespace {

constexpr unsigned slices = 16;
using crc_tables = std::array<std::array<std::uint8_t, 256>, slices>;

// tables[0][x] is the register after feeding x to a zero register;
// tables[k][x] is that register after k further zero bytes.
constexpr crc_tables make_tables() {
  crc_tables t{};
  for (unsigned x = 0; x < 256; ++x) {
    unsigned r = x;
    for (int bit = 0; bit < 8; ++bit) r = crc8_times_x(r);
    t[0][x] = static_cast<std::uint8_t>(r);
  }
  for (unsigned k = 1; k < slices; ++k)
    for (unsigned x = 0; x < 256; ++x) t[k][x] = t[0][t[k - 1][x]];
  return t;
}

constexpr crc_tables tables = make_tables();

}  // namespace

std::uint8_t crc8_portable(std::uint8_t reg, const std::uint8_t *data, std::size_t n) {
  unsigned r = reg;
  while (n >= 16) {
    // Each byte's contribution is its table entry moved past the bytes that
    // follow it in the round; the register joins the first byte.
    std::uint64_t a, b;
    std::memcpy(&a, data, 8);
    std::memcpy(&b, data + 8, 8);
    if constexpr (std::endian::native == std::endian::big) {
      a = __builtin_bswap64(a);
      b = __builtin_bswap64(b);
    }
    r = tables[15][(r ^ a) & 0xFF] ^ tables[14][(a >> 8) & 0xFF] ^ tables[13][(a >> 16) & 0xFF] ^
        tables[12][(a >> 24) & 0xFF] ^ tables[11][(a >> 32) & 0xFF] ^ tables[10][(a >> 40) & 0xFF] ^
        tables[9][(a >> 48) & 0xFF] ^ tables[8][a >> 56] ^ tables[7][b & 0xFF] ^
        tables[6][(b >> 8) & 0xFF] ^ tables[5][(b >> 16) & 0xFF] ^ tables[4][(b >> 24) & 0xFF] ^
        tables[3][(b >> 32) & 0xFF] ^ tables[2][(b >> 40) & 0xFF] ^ tables[1][(b >> 48) & 0xFF] ^
        tables[0][b >> 56];
    data += 16;
    n -= 16;
  }
  while (n-- > 0) r = tables[0][r ^ *data++];
  return static_cast<std::uint8_t>(r);
}

void encrypt_portable(const std::uint8_t *table, const std::uint8_t *offs, const std::uint8_t *in,
                      std::uint8_t *out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = table[static_cast<std::uint8_t>(in[i] - offs[i])];
}

void decrypt_portable(const std::uint8_t *inv, const std::uint8_t *offs, const std::uint8_t *in,
                      std::uint8_t *out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(inv[in[i]] + offs[i]);
}

void locate_portable(const std::uint8_t *position, const std::uint8_t *offs,
                     const std::uint8_t *in, std::uint8_t *out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = position[(std::size_t{offs[i]} << 8) | in[i]];
}

}  // namespace oskel::kernels

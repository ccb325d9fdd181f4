// CRC-8 with polynomial 0x31, register starting at 0xFF, most significant bit
// first, no reflection and no final XOR, and the joining of checksums taken
// over consecutive pieces.
//
// The register is linear in its start and in the data: the register after
// A followed by B is the register after A moved on by |B| zero bytes, XOR
// the checksum of B taken from a zero register. Moving a register on by one
// zero byte multiplies it by x^8 modulo P = x^8 + x^5 + x^4 + 1, so moving it
// by n bytes multiplies it by x^(8n) mod P, which the powers x^(8 * 2^k)
// give in one product per set bit of n.
#include <array>

#include "cipher/cipher.h"
#include "cipher/kernels.h"

namespace oskel {
namespace {

// a * b mod P over GF(2).
constexpr std::uint8_t mul_mod(std::uint8_t a, std::uint8_t b) {
  unsigned r = 0;
  for (int bit = 7; bit >= 0; --bit) {
    r = kernels::crc8_times_x(r);
    if ((b >> bit) & 1) r ^= a;
  }
  return static_cast<std::uint8_t>(r);
}

// byte_powers[k] = x^(8 * 2^k) mod P.
constexpr std::array<std::uint8_t, 64> make_byte_powers() {
  std::array<std::uint8_t, 64> p{};
  p[0] = 0x31;  // x^8 = x^5 + x^4 + 1 mod P
  for (std::size_t k = 1; k < p.size(); ++k) p[k] = mul_mod(p[k - 1], p[k - 1]);
  return p;
}

constexpr std::array<std::uint8_t, 64> byte_powers = make_byte_powers();

}  // namespace

std::uint8_t crc8_update(std::uint8_t reg, const std::uint8_t *data, std::size_t n) {
  if (n == 0) return reg;
  return kernels::crc8_in_use()(reg, data, n);
}

std::uint8_t crc8_shift(std::uint8_t reg, std::uint64_t n) {
  for (std::size_t k = 0; n != 0 && reg != 0; ++k, n >>= 1)
    if (n & 1) reg = mul_mod(reg, byte_powers[k]);
  return reg;
}

std::uint8_t crc8_combine(std::uint8_t reg_a, std::uint8_t crc_b, std::uint64_t len_b) {
  return static_cast<std::uint8_t>(crc8_shift(reg_a, len_b) ^ crc_b);
}

}  // namespace oskel

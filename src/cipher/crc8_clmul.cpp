// Carry-less multiply form of the checksum. The message is a polynomial over
// GF(2), first byte highest, and the register equals (message * x^8) mod P
// once the starting register has been added into the first byte. Blocks of
// 16 bytes are folded: a 128-bit remainder A = H*x^64 + L moved D bits
// further along is congruent to H*(x^(D+64) mod P) + L*(x^D mod P), which is
// again below 128 bits. Eight independent remainders advance 128 bytes per
// round; at the end they are joined and the remaining residue, read back as
// 16 bytes, runs through the table form together with the tail. The 256-bit
// form holds two blocks per register and folds both halves alike.
#include "cipher/kernels.h"

#if OSKEL_CIPHER_X86
#include <immintrin.h>

namespace oskel::kernels {
namespace {

// x^k mod P, P = x^8 + x^5 + x^4 + 1.
constexpr std::uint64_t xpow_mod(unsigned k) {
  unsigned r = 1;
  for (unsigned i = 0; i < k; ++i) r = crc8_times_x(r);
  return r;
}

constexpr std::size_t lanes = 8;
constexpr std::size_t round_bytes = lanes * 16;

#define OSKEL_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

OSKEL_CLMUL_TARGET inline __m128i fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

// A 16-byte block as a polynomial: first byte in bits 127..120.
OSKEL_CLMUL_TARGET inline __m128i load_block(const std::uint8_t *p, __m128i reverse) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

// Byte order of a 16-byte block reversed, so that its first byte is highest.
OSKEL_CLMUL_TARGET inline __m128i block_reverse() {
  return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// The constants that move a remainder along by one 16-byte block.
OSKEL_CLMUL_TARGET inline __m128i block_key() {
  return _mm_set_epi64x(static_cast<long long>(xpow_mod(128 + 64)), static_cast<long long>(xpow_mod(128)));
}

// Folds the whole blocks left in `data` into `acc`, then reads the residue
// back as 16 bytes and runs it, followed by the tail, through the table form.
OSKEL_CLMUL_TARGET inline std::uint8_t finish(__m128i acc, const std::uint8_t *data, std::size_t n) {
  const __m128i reverse = block_reverse();
  const __m128i k_block = block_key();
  while (n >= 16) {
    acc = _mm_xor_si128(fold(acc, k_block), load_block(data, reverse));
    data += 16;
    n -= 16;
  }
  alignas(16) std::uint8_t residue[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(residue), _mm_shuffle_epi8(acc, reverse));
  std::uint8_t r = crc8_portable(0, residue, sizeof residue);
  return crc8_portable(r, data, n);
}

}  // namespace

OSKEL_CLMUL_TARGET std::uint8_t crc8_pclmul(std::uint8_t reg, const std::uint8_t *data,
                                            std::size_t n) {
  if (n < 2 * round_bytes) return crc8_portable(reg, data, n);

  const __m128i reverse = block_reverse();
  const __m128i k_round = _mm_set_epi64x(static_cast<long long>(xpow_mod(round_bytes * 8 + 64)),
                                         static_cast<long long>(xpow_mod(round_bytes * 8)));
  const __m128i k_block = block_key();

  __m128i a[lanes];
  for (std::size_t k = 0; k < lanes; ++k) a[k] = load_block(data + 16 * k, reverse);
  a[0] = _mm_xor_si128(a[0], _mm_slli_si128(_mm_cvtsi32_si128(reg), 15));
  data += round_bytes;
  n -= round_bytes;

  while (n >= round_bytes) {
    for (std::size_t k = 0; k < lanes; ++k)
      a[k] = _mm_xor_si128(fold(a[k], k_round), load_block(data + 16 * k, reverse));
    data += round_bytes;
    n -= round_bytes;
  }

  __m128i acc = a[0];
  for (std::size_t k = 1; k < lanes; ++k) acc = _mm_xor_si128(fold(acc, k_block), a[k]);
  return finish(acc, data, n);
}

#define OSKEL_VCLMUL_TARGET __attribute__((target("vpclmulqdq,pclmul,avx2")))

namespace {

OSKEL_VCLMUL_TARGET inline __m256i fold2(__m256i a, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x11), _mm256_clmulepi64_epi128(a, k, 0x00));
}

// Two consecutive blocks: the first in the low half, each as a polynomial.
OSKEL_VCLMUL_TARGET inline __m256i load_blocks(const std::uint8_t *p, __m256i reverse) {
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), reverse);
}

}  // namespace

OSKEL_VCLMUL_TARGET std::uint8_t crc8_vpclmul(std::uint8_t reg, const std::uint8_t *data,
                                              std::size_t n) {
  if (n < 2 * round_bytes) return crc8_portable(reg, data, n);

  const __m256i reverse2 = _mm256_broadcastsi128_si256(block_reverse());
  const __m256i k_round = _mm256_broadcastsi128_si256(
      _mm_set_epi64x(static_cast<long long>(xpow_mod(round_bytes * 8 + 64)),
                     static_cast<long long>(xpow_mod(round_bytes * 8))));
  const __m128i k_block = block_key();

  constexpr std::size_t pairs = lanes / 2;
  __m256i a[pairs];
  for (std::size_t k = 0; k < pairs; ++k) a[k] = load_blocks(data + 32 * k, reverse2);
  a[0] = _mm256_xor_si256(a[0], _mm256_zextsi128_si256(_mm_slli_si128(_mm_cvtsi32_si128(reg), 15)));
  data += round_bytes;
  n -= round_bytes;

  while (n >= round_bytes) {
    for (std::size_t k = 0; k < pairs; ++k)
      a[k] = _mm256_xor_si256(fold2(a[k], k_round), load_blocks(data + 32 * k, reverse2));
    data += round_bytes;
    n -= round_bytes;
  }

  __m128i acc = _mm256_castsi256_si128(a[0]);
  acc = _mm_xor_si128(fold(acc, k_block), _mm256_extracti128_si256(a[0], 1));
  for (std::size_t k = 1; k < pairs; ++k) {
    acc = _mm_xor_si128(fold(acc, k_block), _mm256_castsi256_si128(a[k]));
    acc = _mm_xor_si128(fold(acc, k_block), _mm256_extracti128_si256(a[k], 1));
  }
  return finish(acc, data, n);
}

}  // namespace oskel::kernels

#endif

// AVX2 kernels of the stream form. A lookup in a 256-byte table is done 32
// bytes at a time: the low nibble of each index picks a byte in each of the
// sixteen 16-byte slices of the table (vpshufb), and a tree of blends keyed
// on index bits 4, 5, 6 and 7 keeps the slice named by the high nibble.
#include "cipher/kernels.h"

#if OSKEL_CIPHER_X86
#include <immintrin.h>

namespace oskel::kernels {
namespace {

#define OSKEL_AVX2_TARGET __attribute__((target("avx2")))

struct slices {
  __m256i part[16];
};

OSKEL_AVX2_TARGET inline slices load_slices(const std::uint8_t *table) {
  slices s;
  for (int h = 0; h < 16; ++h)
    s.part[h] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(table + 16 * h)));
  return s;
}

OSKEL_AVX2_TARGET inline __m256i lookup(const slices &s, __m256i x) {
  const __m256i low = _mm256_and_si256(x, _mm256_set1_epi8(0x0F));
  // Shifting 16-bit lanes moves bit 4, 5 or 6 of every byte to its bit 7,
  // which is the bit vpblendvb reads.
  const __m256i bit4 = _mm256_slli_epi16(x, 3);
  const __m256i bit5 = _mm256_slli_epi16(x, 2);
  const __m256i bit6 = _mm256_slli_epi16(x, 1);
  __m256i r8[8];
  for (int h = 0; h < 8; ++h)
    r8[h] = _mm256_blendv_epi8(_mm256_shuffle_epi8(s.part[2 * h], low),
                               _mm256_shuffle_epi8(s.part[2 * h + 1], low), bit4);
  __m256i r4[4];
  for (int h = 0; h < 4; ++h) r4[h] = _mm256_blendv_epi8(r8[2 * h], r8[2 * h + 1], bit5);
  __m256i r2[2];
  for (int h = 0; h < 2; ++h) r2[h] = _mm256_blendv_epi8(r4[2 * h], r4[2 * h + 1], bit6);
  return _mm256_blendv_epi8(r2[0], r2[1], x);
}

OSKEL_AVX2_TARGET inline __m256i load32(const std::uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

OSKEL_AVX2_TARGET inline void store32(std::uint8_t *p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

}  // namespace

OSKEL_AVX2_TARGET void encrypt_avx2(const std::uint8_t *table, const std::uint8_t *offs,
                                    const std::uint8_t *in, std::uint8_t *out, std::size_t n) {
  const slices s = load_slices(table);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    store32(out + i, lookup(s, _mm256_sub_epi8(load32(in + i), load32(offs + i))));
  encrypt_portable(table, offs + i, in + i, out + i, n - i);
}

OSKEL_AVX2_TARGET void decrypt_avx2(const std::uint8_t *inv, const std::uint8_t *offs,
                                    const std::uint8_t *in, std::uint8_t *out, std::size_t n) {
  const slices s = load_slices(inv);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    store32(out + i, _mm256_add_epi8(lookup(s, load32(in + i)), load32(offs + i)));
  decrypt_portable(inv, offs + i, in + i, out + i, n - i);
}

// Gathers four bytes per index and keeps the first: bytes and offsets are
// widened to 32-bit indices o * 256 + c by unpacking, and the results are
// packed back by the matching packs, which restores the byte order.
OSKEL_AVX2_TARGET void locate_avx2(const std::uint8_t *position, const std::uint8_t *offs,
                                   const std::uint8_t *in, std::uint8_t *out, std::size_t n) {
  const auto *base = reinterpret_cast<const int *>(position);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i c = load32(in + i);
    const __m256i o = load32(offs + i);
    const __m256i lo16 = _mm256_unpacklo_epi8(c, o);
    const __m256i hi16 = _mm256_unpackhi_epi8(c, o);
    __m256i g0 = _mm256_i32gather_epi32(base, _mm256_unpacklo_epi16(lo16, zero), 1);
    __m256i g1 = _mm256_i32gather_epi32(base, _mm256_unpackhi_epi16(lo16, zero), 1);
    __m256i g2 = _mm256_i32gather_epi32(base, _mm256_unpacklo_epi16(hi16, zero), 1);
    __m256i g3 = _mm256_i32gather_epi32(base, _mm256_unpackhi_epi16(hi16, zero), 1);
    g0 = _mm256_and_si256(g0, low_byte);
    g1 = _mm256_and_si256(g1, low_byte);
    g2 = _mm256_and_si256(g2, low_byte);
    g3 = _mm256_and_si256(g3, low_byte);
    store32(out + i, _mm256_packus_epi16(_mm256_packus_epi32(g0, g1), _mm256_packus_epi32(g2, g3)));
  }
  locate_portable(position, offs + i, in + i, out + i, n - i);
}

}  // namespace oskel::kernels

#endif

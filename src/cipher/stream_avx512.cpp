// AVX-512 kernels of the stream form, for processors with byte permutes
// (VBMI). A lookup in a 256-byte table is done 64 bytes at a time: each
// half of the table fills two registers, vpermi2b picks a byte from one
// half by the low seven bits of each index, and bit 7 of the index keeps
// the half it names.
#include "cipher/kernels.h"

#if OSKEL_CIPHER_X86
#include <immintrin.h>

namespace oskel::kernels {
namespace {

#define OSKEL_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

struct halves {
  __m512i part[4];  // bytes 0-63, 64-127, 128-191 and 192-255 of the table
};

OSKEL_AVX512_TARGET inline halves load_halves(const std::uint8_t *table) {
  halves h;
  for (int k = 0; k < 4; ++k) h.part[k] = _mm512_loadu_si512(table + 64 * k);
  return h;
}

OSKEL_AVX512_TARGET inline __m512i lookup(const halves &h, __m512i x) {
  const __m512i low = _mm512_permutex2var_epi8(h.part[0], x, h.part[1]);
  const __m512i high = _mm512_permutex2var_epi8(h.part[2], x, h.part[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
}

}  // namespace

OSKEL_AVX512_TARGET void encrypt_avx512(const std::uint8_t *table, const std::uint8_t *offs,
                                        const std::uint8_t *in, std::uint8_t *out, std::size_t n) {
  const halves h = load_halves(table);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64)
    _mm512_storeu_si512(out + i, lookup(h, _mm512_sub_epi8(_mm512_loadu_si512(in + i), _mm512_loadu_si512(offs + i))));
  encrypt_portable(table, offs + i, in + i, out + i, n - i);
}

OSKEL_AVX512_TARGET void decrypt_avx512(const std::uint8_t *inv, const std::uint8_t *offs,
                                        const std::uint8_t *in, std::uint8_t *out, std::size_t n) {
  const halves h = load_halves(inv);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64)
    _mm512_storeu_si512(out + i, _mm512_add_epi8(lookup(h, _mm512_loadu_si512(in + i)), _mm512_loadu_si512(offs + i)));
  decrypt_portable(inv, offs + i, in + i, out + i, n - i);
}

}  // namespace oskel::kernels

#endif

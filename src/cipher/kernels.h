// Kernels behind the checksum and the stream form: the portable forms, and
// one file per instruction set. The x86 forms exist only in x86 builds and
// may be called only when the processor supports them; dispatch.cpp decides
// which form runs.
#ifndef OSKEL_CIPHER_KERNELS_H
#define OSKEL_CIPHER_KERNELS_H

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define OSKEL_CIPHER_X86 1
#else
#define OSKEL_CIPHER_X86 0
#endif

namespace oskel::kernels {

// One bit of the checksum register's shift: r * x mod P, P = x^8 + x^5 + x^4 + 1
// (0x31 beside the dropped x^8). Every table and power of the checksum
// forms is built from it.
constexpr unsigned crc8_times_x(unsigned r) { return (r & 0x80) ? ((r << 1) ^ 0x31) & 0xFF : (r << 1) & 0xFF; }

// Checksum register after `n` more bytes.
using crc8_fn = std::uint8_t (*)(std::uint8_t reg, const std::uint8_t *data, std::size_t n);

std::uint8_t crc8_portable(std::uint8_t reg, const std::uint8_t *data, std::size_t n);
#if OSKEL_CIPHER_X86
std::uint8_t crc8_pclmul(std::uint8_t reg, const std::uint8_t *data, std::size_t n);
std::uint8_t crc8_vpclmul(std::uint8_t reg, const std::uint8_t *data, std::size_t n);
#endif

// The stream kernels all take a 256-byte (or larger) lookup, the offsets of
// the bytes, and the bytes in and out:
//   encrypt: out[i] = table[(in[i] - offs[i]) mod 256], the substitution
//            through the stored table read at the position it had before the
//            table moved offs[i] places;
//   decrypt: out[i] = (inv[in[i]] + offs[i]) mod 256, the inverse of the
//            above when the table is a permutation with inverse `inv`;
//   locate:  out[i] = position[offs[i] * 256 + in[i]], the lowest place of
//            each byte in the table rotated by its offset, for any table.
//            `position` holds three bytes beyond its 65536 entries so that it
//            can be read four bytes at a time.
using stream_fn = void (*)(const std::uint8_t *lookup, const std::uint8_t *offs,
                           const std::uint8_t *in, std::uint8_t *out, std::size_t n);
inline constexpr std::size_t position_size = 256 * 256 + 3;

struct stream_set {
  stream_fn encrypt;
  stream_fn decrypt;
  stream_fn locate;
};

void encrypt_portable(const std::uint8_t *table, const std::uint8_t *offs,
                      const std::uint8_t *in, std::uint8_t *out, std::size_t n);
void decrypt_portable(const std::uint8_t *inv, const std::uint8_t *offs,
                      const std::uint8_t *in, std::uint8_t *out, std::size_t n);
void locate_portable(const std::uint8_t *position, const std::uint8_t *offs,
                     const std::uint8_t *in, std::uint8_t *out, std::size_t n);
#if OSKEL_CIPHER_X86
void encrypt_avx2(const std::uint8_t *table, const std::uint8_t *offs,
                  const std::uint8_t *in, std::uint8_t *out, std::size_t n);
void decrypt_avx2(const std::uint8_t *inv, const std::uint8_t *offs,
                  const std::uint8_t *in, std::uint8_t *out, std::size_t n);
void locate_avx2(const std::uint8_t *position, const std::uint8_t *offs,
                 const std::uint8_t *in, std::uint8_t *out, std::size_t n);
// With byte permutes (AVX-512 VBMI); the lookup of any other table is
// locate_avx2's.
void encrypt_avx512(const std::uint8_t *table, const std::uint8_t *offs,
                    const std::uint8_t *in, std::uint8_t *out, std::size_t n);
void decrypt_avx512(const std::uint8_t *inv, const std::uint8_t *offs,
                    const std::uint8_t *in, std::uint8_t *out, std::size_t n);
#endif

// The forms in use (dispatch.cpp). The first call picks the best forms this
// processor runs; later calls return them at the cost of one load.
crc8_fn crc8_in_use();
const stream_set &stream_in_use();

}  // namespace oskel::kernels

#endif

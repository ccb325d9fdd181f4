// CRC-8 with polynomial 0x31, register starting at 0xFF, most significant bit
// first, no reflection and no final XOR. The portable form reads sixteen bytes
// per round through sixteen tables; on x86 a carry-less multiply form, on 128-bit
// or on 256-bit registers, is chosen at run time when the processor has it.
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "cipher/dispatch.h"
#include "cipher/kernels.h"
#include "cipher/cipher.h"

namespace oskel {
namespace {

constexpr unsigned slices = 16;
using crc_tables = std::array<std::array<std::uint8_t, 256>, slices>;

// tables[0][x] is the register after feeding x to a zero register;
// tables[k][x] is that register after k further zero bytes.
constexpr crc_tables make_tables() {
  crc_tables t{};
  for (unsigned x = 0; x < 256; ++x) {
    unsigned r = x;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80) ? ((r << 1) ^ 0x31) & 0xFF : (r << 1) & 0xFF;
    t[0][x] = static_cast<std::uint8_t>(r);
  }
  for (unsigned k = 1; k < slices; ++k)
    for (unsigned x = 0; x < 256; ++x) t[k][x] = t[0][t[k - 1][x]];
  return t;
}

constexpr crc_tables tables = make_tables();

}  // namespace

namespace kernels {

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

}  // namespace kernels

namespace {

using crc8_fn = std::uint8_t (*)(std::uint8_t, const std::uint8_t *, std::size_t);

crc8_fn kernel_of(crc8_path path) {
  switch (path) {
    case crc8_path::portable:
      return kernels::crc8_portable;
    case crc8_path::pclmul:
#if OSKEL_CIPHER_X86
      return kernels::crc8_pclmul;
#else
      return nullptr;
#endif
    case crc8_path::vpclmul:
#if OSKEL_CIPHER_X86
      return kernels::crc8_vpclmul;
#else
      return nullptr;
#endif
    case crc8_path::best:
      break;
  }
  for (crc8_path fast : {crc8_path::vpclmul, crc8_path::pclmul})
    if (crc8_path_available(fast)) return kernel_of(fast);
  return kernels::crc8_portable;
}

std::uint8_t crc8_first(std::uint8_t reg, const std::uint8_t *data, std::size_t n);

// The form in use; it starts as a stub that picks the best form on first use.
std::atomic<crc8_fn> crc8_kernel{crc8_first};

std::uint8_t crc8_first(std::uint8_t reg, const std::uint8_t *data, std::size_t n) {
  crc8_fn fn = kernel_of(crc8_path::best);
  crc8_kernel.store(fn, std::memory_order_relaxed);
  return fn(reg, data, n);
}

}  // namespace

bool crc8_path_available(crc8_path path) {
  switch (path) {
    case crc8_path::best:
    case crc8_path::portable:
      return true;
    case crc8_path::pclmul:
#if OSKEL_CIPHER_X86
      __builtin_cpu_init();  // callers may run before the library's constructors
      return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
      return false;
#endif
    case crc8_path::vpclmul:
#if OSKEL_CIPHER_X86
      __builtin_cpu_init();
      return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul") &&
             __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

int crc8_force_path(crc8_path path) {
  if (!crc8_path_available(path)) return 1;
  crc8_kernel.store(kernel_of(path), std::memory_order_relaxed);
  return 0;
}

const char *crc8_path_name(crc8_path path) {
  switch (path) {
    case crc8_path::best:
      return "best";
    case crc8_path::portable:
      return "portable";
    case crc8_path::pclmul:
      return "pclmul";
    case crc8_path::vpclmul:
      return "vpclmul";
  }
  return "?";
}

std::uint8_t crc8_update(std::uint8_t reg, const std::uint8_t *data, std::size_t n) {
  if (n == 0) return reg;
  return crc8_kernel.load(std::memory_order_relaxed)(reg, data, n);
}

}  // namespace oskel

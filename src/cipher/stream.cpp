// Stream form of the rolling substitution. After t steps the table is the
// stored table rotated right by an offset o_t, where o_0 = 0 and
// o_{t+1} = o_t + count(K0[-o_t]) (mod 256). The offsets never depend on the
// data, so they are worked out once per stream: the sequence enters a cycle
// within 256 steps, and a buffer holding the first steps and enough further
// turns of the cycle lets every chunk read its offsets in one run. Each byte
// then costs one lookup: c = K0[p - o] to encrypt, p = inv[c] + o to decrypt
// under a permutation, and for any other table p = position[o][c], the
// lowest place of c in the rotated table (0xFF when c is absent).
#include <array>
#include <atomic>
#include <new>

#include "cipher/dispatch.h"
#include "cipher/kernels.h"
#include "cipher/cipher.h"

namespace oskel {
namespace {

// Bytes handed to a kernel at a time; the offsets of any chunk lie in one run.
constexpr std::size_t chunk_max = 4096;
constexpr std::size_t schedule_len = table_size + chunk_max;

}  // namespace

struct cipher_stream {
  key_table table;    // the table as stored
  key_table inverse;  // inverse[table[i]] = i, when the table is a permutation
  bool permutation;
  std::size_t pre;     // steps before the offsets enter their cycle
  std::size_t period;  // length of the cycle
  std::size_t pos;     // index in `offsets` of the next byte's offset
  std::array<std::uint8_t, schedule_len> offsets;  // offsets[t] = o_t
  // For any other table: position[o * 256 + c] is the lowest place of c in
  // the table rotated by o, or 0xFF.
  std::array<std::uint8_t, kernels::position_size> position;
};

void cipher_stream_deleter::operator()(cipher_stream *s) const noexcept { delete s; }

namespace kernels {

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

}  // namespace kernels

namespace {

struct stream_kernels {
  kernels::stream_fn encrypt;
  kernels::stream_fn decrypt;
  kernels::stream_fn locate;
};

constexpr stream_kernels portable_kernels{kernels::encrypt_portable, kernels::decrypt_portable,
                                          kernels::locate_portable};
#if OSKEL_CIPHER_X86
constexpr stream_kernels avx2_kernels{kernels::encrypt_avx2, kernels::decrypt_avx2,
                                      kernels::locate_avx2};
#endif

const stream_kernels *kernels_of(cipher_path path) {
  switch (path) {
    case cipher_path::portable:
      return &portable_kernels;
    case cipher_path::avx2:
#if OSKEL_CIPHER_X86
      return &avx2_kernels;
#else
      return nullptr;
#endif
    case cipher_path::best:
      break;
  }
  return cipher_path_available(cipher_path::avx2) ? kernels_of(cipher_path::avx2)
                                                  : &portable_kernels;
}

// The kernels in use; null until the first call picks the best ones.
std::atomic<const stream_kernels *> current{nullptr};

const stream_kernels &active() {
  const stream_kernels *k = current.load(std::memory_order_relaxed);
  if (k == nullptr) {
    k = kernels_of(cipher_path::best);
    current.store(k, std::memory_order_relaxed);
  }
  return *k;
}

// Runs `fn` with `lookup` over the bytes in chunks and moves the stream on
// by n steps.
void run(cipher_stream &s, kernels::stream_fn fn, const std::uint8_t *lookup, const std::uint8_t *in,
         std::uint8_t *out, std::size_t n) {
  while (n > 0) {
    std::size_t len = n < chunk_max ? n : chunk_max;
    fn(lookup, s.offsets.data() + s.pos, in, out, len);
    s.pos += len;
    if (s.pos >= s.pre + s.period) s.pos = s.pre + (s.pos - s.pre) % s.period;
    in += len;
    out += len;
    n -= len;
  }
}

}  // namespace

bool cipher_path_available(cipher_path path) {
  switch (path) {
    case cipher_path::best:
    case cipher_path::portable:
      return true;
    case cipher_path::avx2:
#if OSKEL_CIPHER_X86
      __builtin_cpu_init();  // callers may run before the library's constructors
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

int cipher_force_path(cipher_path path) {
  if (!cipher_path_available(path)) return 1;
  current.store(kernels_of(path), std::memory_order_relaxed);
  return 0;
}

const char *cipher_path_name(cipher_path path) {
  switch (path) {
    case cipher_path::best:
      return "best";
    case cipher_path::portable:
      return "portable";
    case cipher_path::avx2:
      return "avx2";
  }
  return "?";
}

cipher_stream_ptr cipher_open(const key_table &table) {
  cipher_stream_ptr s(new (std::nothrow) cipher_stream);
  if (!s) return s;
  s->table = table;
  s->pos = 0;

  // Offsets: o_t for every t the buffer holds; the first repeated offset
  // marks where the cycle starts and how long it is.
  std::array<int, table_size> first_step;
  first_step.fill(-1);
  bool cycle_found = false;
  std::uint8_t o = 0;
  for (std::size_t t = 0; t < schedule_len; ++t) {
    s->offsets[t] = o;
    if (!cycle_found) {
      if (first_step[o] < 0) {
        first_step[o] = static_cast<int>(t);
      } else {
        s->pre = static_cast<std::size_t>(first_step[o]);
        s->period = t - s->pre;
        cycle_found = true;
      }
    }
    o = static_cast<std::uint8_t>(o + rotation_count(table[static_cast<std::uint8_t>(-o)]));
  }

  std::array<bool, table_size> seen{};
  s->permutation = true;
  for (std::size_t i = 0; i < table_size; ++i) {
    if (seen[table[i]]) s->permutation = false;
    seen[table[i]] = true;
    s->inverse[table[i]] = static_cast<std::uint8_t>(i);
  }

  if (!s->permutation) {
    // Rotated by o, the table holds K0[(j - o) mod 256] at place j; writing
    // from the last place down leaves the lowest place of every byte.
    s->position.fill(0xFF);
    for (std::size_t off = 0; off < table_size; ++off) {
      std::uint8_t *where = s->position.data() + off * table_size;
      for (std::size_t j = table_size; j-- > 0;)
        where[table[(j - off) & 0xFF]] = static_cast<std::uint8_t>(j);
    }
  }
  return s;
}

void cipher_encrypt(cipher_stream &s, const std::uint8_t *in, std::uint8_t *out, std::size_t n) {
  run(s, active().encrypt, s.table.data(), in, out, n);
}

void cipher_decrypt(cipher_stream &s, const std::uint8_t *in, std::uint8_t *out, std::size_t n) {
  if (s.permutation)
    run(s, active().decrypt, s.inverse.data(), in, out, n);
  else
    run(s, active().locate, s.position.data(), in, out, n);
}

}  // namespace oskel

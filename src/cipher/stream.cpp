// Stream form of the rolling substitution. After t steps the table is the
// stored table rotated right by an offset o_t, where o_0 = 0 and
// o_{t+1} = o_t + count(K0[-o_t]) (mod 256). The offsets never depend on the
// data, so they are worked out once per stream: the sequence enters a cycle
// within 256 steps, and a buffer holding the first steps and enough further
// turns of the cycle lets every run of bytes read its offsets in one piece,
// starting at any offset of the stream. Each byte then costs one lookup:
// c = K0[p - o] to encrypt, p = inv[c] + o to decrypt under a permutation,
// and for any other table p = position[o][c], the lowest place of c in the
// rotated table (0xFF when c is absent).
#include <array>
#include <new>

#include "cipher/kernels.h"
#include "cipher/cipher.h"

namespace oskel {
namespace {

// Bytes handed to a kernel at a time; the offsets of any run lie in one piece.
constexpr std::size_t run_max = 4096;
constexpr std::size_t schedule_len = table_size + run_max;

}  // namespace

struct cipher_stream {
  key_table table;    // the table as stored
  key_table inverse;  // inverse[table[i]] = i, when the table is a permutation
  bool permutation;
  std::size_t pre;     // steps before the offsets enter their cycle
  std::size_t period;  // length of the cycle
  std::uint64_t next;  // stream offset of the next byte of cipher_encrypt/decrypt
  std::array<std::uint8_t, schedule_len> offsets;  // offsets[t] = o_t
  // For any other table: position[o * 256 + c] is the lowest place of c in
  // the table rotated by o, or 0xFF.
  std::array<std::uint8_t, kernels::position_size> position;
};

void cipher_stream_deleter::operator()(cipher_stream *s) const noexcept { delete s; }

namespace {

// Index in `offsets` of the offset that stream offset `at` has: the same
// step, or the step one whole number of cycles earlier.
std::size_t schedule_index(const cipher_stream &s, std::uint64_t at) {
  if (at < s.pre + s.period) return static_cast<std::size_t>(at);
  return s.pre + static_cast<std::size_t>((at - s.pre) % s.period);
}

// Runs `fn` with `lookup` over n bytes standing at stream offset `at`.
void run(const cipher_stream &s, kernels::stream_fn fn, const std::uint8_t *lookup, std::uint64_t at,
         const std::uint8_t *in, std::uint8_t *out, std::size_t n) {
  std::size_t pos = schedule_index(s, at);
  while (n > 0) {
    std::size_t len = n < run_max ? n : run_max;
    fn(lookup, s.offsets.data() + pos, in, out, len);
    pos += len;
    pos = schedule_index(s, pos);
    in += len;
    out += len;
    n -= len;
  }
}

}  // namespace

cipher_stream_ptr cipher_open(const key_table &table) {
  cipher_stream_ptr s(new (std::nothrow) cipher_stream);
  if (!s) return s;
  s->table = table;
  s->next = 0;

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
  // The kernels are chosen here, on the thread that opens the stream, so
  // that threads which later share the stream only read the choice.
  (void)kernels::stream_in_use();
  (void)kernels::crc8_in_use();
  return s;
}

void cipher_encrypt_at(const cipher_stream &s, std::uint64_t at, const std::uint8_t *in,
                       std::uint8_t *out, std::size_t n) {
  run(s, kernels::stream_in_use().encrypt, s.table.data(), at, in, out, n);
}

void cipher_decrypt_at(const cipher_stream &s, std::uint64_t at, const std::uint8_t *in,
                       std::uint8_t *out, std::size_t n) {
  if (s.permutation)
    run(s, kernels::stream_in_use().decrypt, s.inverse.data(), at, in, out, n);
  else
    run(s, kernels::stream_in_use().locate, s.position.data(), at, in, out, n);
}

void cipher_encrypt(cipher_stream &s, const std::uint8_t *in, std::uint8_t *out, std::size_t n) {
  cipher_encrypt_at(s, s.next, in, out, n);
  s.next += n;
}

void cipher_decrypt(cipher_stream &s, const std::uint8_t *in, std::uint8_t *out, std::size_t n) {
  cipher_decrypt_at(s, s.next, in, out, n);
  s.next += n;
}

std::uint64_t cipher_tell(const cipher_stream &s) { return s.next; }
void cipher_seek(cipher_stream &s, std::uint64_t at) { s.next = at; }

}  // namespace oskel

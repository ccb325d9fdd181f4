// Values drawn from fuzz input for the in-memory targets: numbers on a few
// scales, key tables of every kind, and bytes that go on past the input
// (a generator seeded from the input), so that long runs cost no long input.
#ifndef OSKEL_FUZZ_DRAW_H
#define OSKEL_FUZZ_DRAW_H

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>

#include "harness.h"
#include "model.h"

namespace draw {

struct generator {
  std::uint64_t state;
  std::uint64_t next() {  // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
};

inline std::uint64_t u64(harness::reader &in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{in.byte()} << (8 * i);
  return v;
}

inline std::uint16_t u16(harness::reader &in) {
  return static_cast<std::uint16_t>(in.byte() | (in.byte() << 8));
}

// A stream offset or a length: small, around the kernels' run of 4096
// bytes, up to a few megabytes, or any count of bytes a file can hold (an
// offset and a length after it stay below 2^64).
inline std::uint64_t scaled(harness::reader &in) {
  std::uint8_t scale = in.byte();
  std::uint64_t v = u64(in);
  switch (scale % 4) {
    case 0: return v % 300;
    case 1: return v % 9000;
    case 2: return v % (std::uint64_t{1} << 22);
    default: return v >> 2;
  }
}

// A length of a run of bytes: mostly short, now and then past one or three
// of the kernels' runs of 4096 bytes.
inline std::size_t length(harness::reader &in) {
  const std::uint8_t scale = in.byte();
  const std::uint16_t v = u16(in);
  return scale % 8 < 5 ? v % 600u : scale % 8 < 7 ? v % 5000u : v % 13000u;
}

// `n` bytes: the input's next ones, then the generator's.
inline std::string bytes(harness::reader &in, std::size_t n, std::uint64_t seed) {
  std::string s = in.take(n);
  generator g{seed | 1};
  while (s.size() < n) s.push_back(static_cast<char>(g.next() >> 56));
  return s;
}

// A key table: a permutation shuffled from a seed, with a chosen first byte
// (0x00 never moves, 0x80 moves by 128, ...); 256 bytes of the input as they
// are; or a table of few distinct values, where many bytes are absent.
inline model::table table(harness::reader &in) {
  model::table k;
  const std::uint8_t kind = in.byte();
  if (kind % 3 == 1) {
    std::string raw = bytes(in, k.size(), kind);
    std::copy(raw.begin(), raw.end(), k.begin());
    return k;
  }
  generator g{u64(in) | 1};
  if (kind % 3 == 2) {
    const unsigned values = 1 + in.byte() % 8;
    for (auto &b : k) b = static_cast<std::uint8_t>(g.next() % values * 37);
    return k;
  }
  std::iota(k.begin(), k.end(), 0);
  for (std::size_t i = k.size() - 1; i > 0; --i) std::swap(k[i], k[g.next() % (i + 1)]);
  if (kind & 0x80) {
    const std::uint8_t first = in.byte();
    std::swap(k[0], *std::find(k.begin(), k.end(), first));
  }
  return k;
}

inline bool is_permutation(const model::table &k) {
  bool seen[256] = {};
  for (std::uint8_t b : k) {
    if (seen[b]) return false;
    seen[b] = true;
  }
  return true;
}

}  // namespace draw

#endif

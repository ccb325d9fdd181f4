// Key tables and byte sequences for the cipher tests, from a fixed-seed
// generator so that every run sees the same cases.
#ifndef OSKEL_TESTS_CIPHER_TABLES_H
#define OSKEL_TESTS_CIPHER_TABLES_H

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "cipher/cipher.h"

namespace cipher_test {

using oskel::key_table;

inline std::uint32_t draw(std::mt19937 &rng, std::uint32_t bound) {
  return static_cast<std::uint32_t>(rng() % bound);
}

inline std::vector<std::uint8_t> random_bytes(std::mt19937 &rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto &b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

inline key_table random_permutation(std::mt19937 &rng) {
  key_table t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = t.size() - 1; i > 0; --i) std::swap(t[i], t[draw(rng, static_cast<std::uint32_t>(i + 1))]);
  return t;
}

// A permutation whose first byte is `first`.
inline key_table permutation_starting_with(std::mt19937 &rng, std::uint8_t first) {
  key_table t = random_permutation(rng);
  for (auto &b : t)
    if (b == first) std::swap(b, t[0]);
  return t;
}

inline key_table random_table(std::mt19937 &rng) {
  key_table t;
  for (auto &b : t) b = static_cast<std::uint8_t>(rng());
  return t;
}

// The literal steps over a whole sequence, from a fresh copy of the table.
inline std::vector<std::uint8_t> literal_encrypt(key_table table, const std::vector<std::uint8_t> &in) {
  std::vector<std::uint8_t> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = oskel::encrypt_step(table, in[i]);
  return out;
}

inline std::vector<std::uint8_t> literal_decrypt(key_table table, const std::vector<std::uint8_t> &in) {
  std::vector<std::uint8_t> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = oskel::decrypt_step(table, in[i]);
  return out;
}

}  // namespace cipher_test

#endif

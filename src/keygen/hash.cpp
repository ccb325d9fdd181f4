// Seed of a key text, and the generator that the table is drawn from.
#include "keygen/keygen.h"

namespace oskel {
std::uint64_t next = 1;
}

extern "C" {

uint64_t __generate_hash(const char *text) {
  if (text == nullptr) return 1;
  std::uint64_t sum = 0;
  // The weight of a byte is its position from 0, so the first byte never counts.
  for (std::uint64_t i = 0; text[i] != '\0'; ++i) {
    sum += i * static_cast<unsigned char>(text[i]);
    if (sum >= 0xFFFFFFFFFFFFFFF8ull) sum = 32;
  }
  return sum == 0 ? 1 : sum;
}

void _str_srand(uint64_t seed) { oskel::next = seed; }

uint64_t _str_rand(void) {
  oskel::next = oskel::next * 1103515245u + 12345u;
  return oskel::next >> 16;
}

}  // extern "C"

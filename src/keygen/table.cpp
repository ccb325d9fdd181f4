// Key table: the distinct candidates drawn from the generator, in draw order.
#include <array>

#include "keygen/keygen.h"

namespace oskel {

void generate_table(const char *text, key_table &table) {
  _str_srand(__generate_hash(text));
  // A candidate equal to a stored byte is dropped and another drawn; a set of
  // the stored values gives the same answer as comparing with each of them.
  std::array<bool, table_size> stored{};
  std::size_t count = 0;
  while (count < table_size) {
    auto candidate = static_cast<std::uint8_t>(_str_rand() - 128);
    if (stored[candidate]) continue;
    stored[candidate] = true;
    table[count++] = candidate;
  }
}

bool is_permutation(const key_table &table) {
  std::array<bool, table_size> seen{};
  for (std::uint8_t b : table) {
    if (seen[b]) return false;
    seen[b] = true;
  }
  return true;
}

}  // namespace oskel

/* Key generation: text hash, generator, key table and the signature command.
 * This header compiles as C and as C++. */
#ifndef OSKEL_KEYGEN_H
#define OSKEL_KEYGEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the key table derived from the signature key text to `path`.
 * Returns 0 on success, 1 on failure. */
int __create_sig(const char *path);

/* Seed of a zero-terminated text. */
uint64_t __generate_hash(const char *text);
/* Sets the generator state. */
void _str_srand(uint64_t seed);
/* Advances the generator state and returns it shifted right by 16 bits. */
uint64_t _str_rand(void);

#ifdef __cplusplus
}

#include <array>
#include <cstddef>
#include <cstdint>

namespace oskel {

inline constexpr std::size_t table_size = 256;
using key_table = std::array<std::uint8_t, table_size>;

// Longest key text typed at the console, and taken from the host.
inline constexpr std::size_t console_key_max = 32;
inline constexpr std::size_t api_key_max = 31;

// Generator state; starts at 1 and lives on between commands.
extern std::uint64_t next;

// Fills `table` with the permutation derived from `text`.
void generate_table(const char *text, key_table &table);

}  // namespace oskel
#endif

#endif

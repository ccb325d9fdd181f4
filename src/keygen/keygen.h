// Key generation's C++ side, shared by the module's folders: the key table
// type, the key text limits, the generator state and the table generation.
#ifndef OSKEL_SRC_KEYGEN_H
#define OSKEL_SRC_KEYGEN_H

#include "oskel/keygen.h"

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

struct console_input;

// Reads the key text as the scan "%32[^\n]" would, after the prompt: up to
// 32 bytes, stopping before a newline, which stays unread. A newline before
// any byte is an empty key line: reported, and returned as 1. The end of
// input just gives the empty text. At a terminal the entry is hidden and
// the rest of the line is dropped.
[[nodiscard]] int read_key_text(console_input &in, char (&text)[console_key_max + 1]);

// True when `table` holds each of the 256 byte values once, as every table
// the signature command writes does.
bool is_permutation(const key_table &table);

}  // namespace oskel

#endif

// The user file: login line, password line, checksum byte, size line,
// ciphertext. No magic number, no version, no padding, no trailer.
#ifndef OSKEL_USERFILE_FORMAT_H
#define OSKEL_USERFILE_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "credentials/credentials.h"

namespace oskel {

// Longest header: two lines of 31 bytes and their newlines, the checksum
// byte, 20 digits and a newline.
inline constexpr std::size_t header_max = 2 * (credential_max + 1) + 1 + 20 + 1;

// Writes the header into `out` (header_max bytes) and returns its length.
std::size_t format_header(const char *login, const char *password, std::uint8_t checksum,
                          std::uint64_t size, char *out);

// The header's length without the digits of its size.
std::size_t header_base(const char *login, const char *password);

// Buffered reading of a user file, so the header can be read byte by byte
// and what follows it streamed from the same buffer.
struct user_reader {
  int fd = -1;
  std::uint8_t *buf = nullptr;
  std::size_t cap = 0, pos = 0, len = 0;
  bool eof = false;
  bool error = false;  // a read failed for another reason than the end
};

// Next byte, or -1 at the end of the file or on a read error.
int reader_getc(user_reader &r);

struct user_header {
  char login[credential_max + 2];     // up to 32 bytes as read, then a terminator
  char password[credential_max + 2];
  std::uint8_t checksum;
  std::uint64_t size;
  bool has_number;  // false: the size line does not begin with a number
};

// Reads the header. Returns 0, or 1 when a read failed.
[[nodiscard]] int read_header(user_reader &r, user_header &h);

// Reads the header from the first `n` bytes of a user file held in memory,
// exactly as read_header reads it from the file. Returns the number of bytes
// the header took: the ciphertext starts there.
std::size_t read_header_bytes(const std::uint8_t *data, std::size_t n, user_header &h);

// Removes one trailing newline.
void strip_newline(char *text);

// Compares two zero-terminated texts held in buffers of `n` bytes as a
// whole, without stopping at the first difference.
bool same_text(const char *a, const char *b, std::size_t n);

}  // namespace oskel

#endif

// The cipher's C++ side, shared by the module's folders: the literal steps,
// the checksum and the stream form.
#ifndef OSKEL_SRC_CIPHER_H
#define OSKEL_SRC_CIPHER_H

#include "oskel/cipher.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include "keygen/keygen.h"

namespace oskel {

// Rotation count of a table whose first byte is k0: |k0| read as a signed byte.
std::uint8_t rotation_count(std::uint8_t k0);

// The literal per-byte steps: substitute (or search) and advance the table.
std::uint8_t encrypt_step(key_table &table, std::uint8_t plain);
std::uint8_t decrypt_step(key_table &table, std::uint8_t cipher);

// CRC-8/NRSC-5: polynomial 0x31, register starts at 0xFF, no reflection,
// no final XOR. crc8_update continues a running register over `n` bytes.
inline constexpr std::uint8_t crc8_init = 0xFF;
std::uint8_t crc8_update(std::uint8_t reg, const std::uint8_t *data, std::size_t n);

// Stream form: equal, byte for byte, to the literal steps applied from the
// table as stored, at constant cost per byte. `in` and `out` may be the same
// buffer; successive calls continue the stream.
struct cipher_stream;
struct cipher_stream_deleter {
  void operator()(cipher_stream *s) const noexcept;
};
using cipher_stream_ptr = std::unique_ptr<cipher_stream, cipher_stream_deleter>;

cipher_stream_ptr cipher_open(const key_table &table);  // null when out of memory
void cipher_encrypt(cipher_stream &s, const std::uint8_t *in, std::uint8_t *out, std::size_t n);
void cipher_decrypt(cipher_stream &s, const std::uint8_t *in, std::uint8_t *out, std::size_t n);

}  // namespace oskel

#endif

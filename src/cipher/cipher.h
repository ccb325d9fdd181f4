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

// The register moved on by `n` zero bytes.
std::uint8_t crc8_shift(std::uint8_t reg, std::uint64_t n);
// The register after A followed by B, from the register after A, the
// checksum of B taken from a zero register (crc8_update(0, B)) and |B|.
// Pieces checksummed apart, in any order, join into the checksum of all.
std::uint8_t crc8_combine(std::uint8_t reg_a, std::uint8_t crc_b, std::uint64_t len_b);

// Stream form: equal, byte for byte, to the literal steps applied from the
// table as stored, at constant cost per byte. `in` and `out` may be the same
// buffer; successive calls continue the stream.
//
// The table moves the same way whatever the data, so the state at any
// offset of the stream is known without passing the bytes before it: the
// _at forms transform bytes that stand at offset `at` and leave the stream
// as it is. They only read it, so several threads may run them on one
// stream at once.
struct cipher_stream;
struct cipher_stream_deleter {
  void operator()(cipher_stream *s) const noexcept;
};
using cipher_stream_ptr = std::unique_ptr<cipher_stream, cipher_stream_deleter>;

[[nodiscard]] cipher_stream_ptr cipher_open(const key_table &table);  // null when out of memory
void cipher_encrypt(cipher_stream &s, const std::uint8_t *in, std::uint8_t *out, std::size_t n);
void cipher_decrypt(cipher_stream &s, const std::uint8_t *in, std::uint8_t *out, std::size_t n);

void cipher_encrypt_at(const cipher_stream &s, std::uint64_t at, const std::uint8_t *in,
                       std::uint8_t *out, std::size_t n);
void cipher_decrypt_at(const cipher_stream &s, std::uint64_t at, const std::uint8_t *in,
                       std::uint8_t *out, std::size_t n);
// Offset of the byte the next cipher_encrypt or cipher_decrypt call starts
// with (the count of bytes passed), and a jump to another offset.
std::uint64_t cipher_tell(const cipher_stream &s);
void cipher_seek(cipher_stream &s, std::uint64_t at);

}  // namespace oskel

#endif

// The data path of both commands: blocks read from one descriptor, passed
// through the checksum and the cipher, and written to another.
#ifndef OSKEL_USERFILE_PIPELINE_H
#define OSKEL_USERFILE_PIPELINE_H

#include <cstddef>
#include <cstdint>

#include "cipher/cipher.h"

namespace oskel {

enum class direction { encrypt, decrypt };

struct stream_totals {
  std::uint8_t crc = crc8_init;  // over the plaintext
  std::uint64_t size = 0;        // bytes passed through
};

// Passes `head` (bytes already read, may be empty), then everything `in_fd`
// yields until its end, through the cipher, and writes the result to
// `out_fd`. The checksum is taken over the plaintext: the input when
// encrypting, the output when decrypting. Returns 0, or 1 on a read or write
// error or when memory runs out.
int pump(int in_fd, std::uint8_t *head, std::size_t head_len, int out_fd, cipher_stream &cipher,
         direction dir, stream_totals &totals);

}  // namespace oskel

#endif

// What the ways of the data path share: the transform of a chunk where it
// stands, and the sink.
#include "userfile/ways.h"

#include "sysio/io.h"
#include "userfile/sink.h"

namespace oskel {

std::uint8_t transform_into(const cipher_stream &cipher, direction dir, const std::uint8_t *from, std::uint8_t *to,
                            std::size_t n, std::uint64_t at, std::uint8_t reg) {
  for (std::size_t done = 0; done < n;) {
    std::size_t len = n - done < piece ? n - done : piece;
    const std::uint8_t *p = from + done;
    std::uint8_t *q = to + done;
    if (dir == direction::encrypt) {
      reg = crc8_update(reg, p, len);
      cipher_encrypt_at(cipher, at + done, p, q, len);
    } else {
      cipher_decrypt_at(cipher, at + done, p, q, len);
      reg = crc8_update(reg, q, len);
    }
    done += len;
  }
  return reg;
}

int sink_write(const pump_sink &out, const std::uint8_t *data, std::size_t n) {
  return out.write != nullptr ? out.write(out.to, data, n) : write_full(out.fd, data, n);
}

}  // namespace oskel

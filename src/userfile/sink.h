// What a run of the data path is told and tells besides its plan: which
// way it transforms, where its result goes, and what it counted.
#ifndef OSKEL_USERFILE_SINK_H
#define OSKEL_USERFILE_SINK_H

#include <cstddef>
#include <cstdint>

#include "cipher/cipher.h"

namespace oskel {

enum class direction { encrypt, decrypt };

struct stream_totals {
  std::uint8_t crc = crc8_init;  // over the plaintext
  std::uint64_t size = 0;        // bytes passed through
};

// Where pump's result goes: written in full to `fd`, or, where `write` is
// given, handed to it (with `to`) block by block in stream order; `fd` is
// then the descriptor it writes, where pipes are concerned. `own_file`
// says that `fd` is the result's own file, which nothing else writes: pump
// may then set its length and lay the bytes into it in place, as if they
// had been written from where it stands, whatever `write` would do.
struct pump_sink {
  int fd = -1;
  int (*write)(void *to, const std::uint8_t *data, std::size_t n) = nullptr;
  void *to = nullptr;
  bool own_file = false;
};

}  // namespace oskel

#endif

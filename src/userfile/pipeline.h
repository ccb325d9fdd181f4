// The data path of both commands: blocks read from one descriptor, passed
// through the checksum and the cipher, and written to another.
#ifndef OSKEL_USERFILE_PIPELINE_H
#define OSKEL_USERFILE_PIPELINE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "cipher/cipher.h"
#include "userfile/plan.h"
#include "userfile/sink.h"

namespace oskel {

// Passes `head` (bytes already read, may be empty), then everything `in_fd`
// yields until its end, through the cipher, and writes the result to
// `out`, the way `plan` (made for these two descriptors and `head_len`)
// says. The checksum is taken over the plaintext: the input when
// encrypting, the output when decrypting; the stream moves on by every byte
// passed. Returns 0, or 1 on a read or write error or when memory runs out.
//
// An input of more than one chunk is carried by threads of its own beside
// the calling one. They take no signals, touch nothing outside the call but
// the stream (which they only read), and have all ended when pump returns.
// Where no thread can be had, the calling thread does every step alone.
// Pipes at either end are enlarged to hold a chunk.
int pump(const pump_plan &plan, int in_fd, std::uint8_t *head, std::size_t head_len, const pump_sink &out,
         cipher_stream &cipher, direction dir, stream_totals &totals);
// The same, with the plan made here for both descriptors.
int pump(int in_fd, std::uint8_t *head, std::size_t head_len, const pump_sink &out, cipher_stream &cipher,
         direction dir, stream_totals &totals, const pump_layout &layout = pump_layout{});
inline int pump(int in_fd, std::uint8_t *head, std::size_t head_len, int out_fd, cipher_stream &cipher,
                direction dir, stream_totals &totals, const pump_layout &layout = pump_layout{}) {
  return pump(in_fd, head, head_len, pump_sink{out_fd}, cipher, dir, totals, layout);
}

// Adds to `totals` the checksum of the plaintext the regular file `fd`
// holds from `start` to its end, and its length, as one reading to the end
// would give them; parts of the file are read by threads of their own at
// once (as pump's, they take no signals and end with the call). The file's
// position does not move. Returns 0, or 1 on a read error.
int checksum_file(int fd, off_t start, stream_totals &totals, const pump_layout &layout = pump_layout{});
// The same, from where `plan` (data_way::twice, made for `fd`) says the
// input stands, for the length it had then, in the plan's parts.
int checksum_file(int fd, const data_plan &plan, stream_totals &totals);

}  // namespace oskel

#endif

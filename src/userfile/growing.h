// The growing file: the ciphertext of an input whose length is known only
// at its end, on its way into the result's own file behind a header whose
// size line has as many digits as the bytes written so far need.
#ifndef OSKEL_USERFILE_GROWING_H
#define OSKEL_USERFILE_GROWING_H

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "sysio/mapping.h"
#include "output/output.h"
#include "sysio/secrets.h"
#include "userfile/plan.h"

namespace oskel {

// One part of moving what is written one byte on.
struct move_part {
  int fd = -1;
  off_t from = 0;            // its first byte, saved in `first` before any part ran
  off_t end = 0;             // one past its last byte
  std::uint8_t first = 0;
  bool failed = false;
};

// What is written, moved one byte on by threads of their own while the
// writes go on past it.
struct prefix_move {
  pthread_t thread[move_parts_max]{};
  move_part parts[move_parts_max];
  int count = 0;    // parts
  int started = 0;  // of them run by threads; the rest ran in the writer
  bool active = false;
};

// For a result of S bytes the moves add up to a million bytes, ten million
// and so on up to the largest power of ten not above S: nothing below a
// million, never more than 1.12 S (just past a power of ten), 0.22 S at
// five times one. How a move is made, and what goes ahead of the writes,
// the plan says (move_way, write_ahead).
struct growing_file {
  out_file *out = nullptr;
  block_buffer *buf = nullptr;  // the first block's, free once it is written
  off_t data_at = 0;            // where the ciphertext starts: the header's length
  std::uint64_t room = 0;       // the largest size the size line's digits hold
  std::uint64_t written = 0;    // ciphertext bytes in the file
  move_way moves = move_way::blocks;
  int movers = 1;               // parts of a move
  off_t length = 0;             // the file's length, as the writer set it
  off_t reserved = 0;           // ext4: room taken up to here
  bool reserving = false;       // write_ahead::room: room is still taken ahead (until refused)
  pages_ahead filler;           // write_ahead::pages: the pages ahead of the writes
  prefix_move move;

  growing_file() = default;
  growing_file(const growing_file &) = delete;
  growing_file &operator=(const growing_file &) = delete;
  ~growing_file();
};

// Sets `g` up as `plan` (data_way::growing) says, behind the header of
// plan.header_len bytes already written to `out` for a head of `head_len`
// bytes, held in `buf`.
void growing_start(growing_file &g, out_file &out, const data_plan &plan, std::uint64_t head_len, block_buffer &buf);
// pump's sink for `g`. Returns 0, or 1 on a write error.
int growing_sink(void *to, const std::uint8_t *data, std::size_t n);
// Waits for every thread of `g`, and gives back what the file holds past
// its result. Returns 0, or 1 when a move or that failed.
int growing_end(growing_file &g);

}  // namespace oskel

#endif

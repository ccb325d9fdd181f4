// The ways of the data path, as pump calls them, and what they share below
// them: the transform of a chunk where it stands and the sink (ways.cpp),
// and the parts run at once (parts.cpp).
#ifndef OSKEL_USERFILE_WAYS_H
#define OSKEL_USERFILE_WAYS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "cipher/cipher.h"
#include "userfile/plan.h"
#include "userfile/sink.h"

namespace oskel {

// The checksum and the cipher take a chunk in pieces that stay in the
// first-level cache between the two.
inline constexpr std::size_t piece = 16 * 1024;

// What a way gave: done, failed (the run fails), or not taken, with nothing
// moved (the descriptors' positions, the result's length, the stream and
// the totals as they were), so that the ordered writes can do the work.
enum class way_result { done, failed, not_taken };

inline int result_code(way_result r) { return r == way_result::done ? 0 : 1; }

// Transforms n bytes standing at stream offset `at` from `from` into `to`
// (the same place, or one that does not overlap it) and returns the
// checksum register `reg` moved on over their plaintext; transform_at, in
// place.
std::uint8_t transform_into(const cipher_stream &cipher, direction dir, const std::uint8_t *from, std::uint8_t *to,
                            std::size_t n, std::uint64_t at, std::uint8_t reg);
inline std::uint8_t transform_at(const cipher_stream &cipher, direction dir, std::uint8_t *data, std::size_t n,
                                 std::uint64_t at, std::uint8_t reg) {
  return transform_into(cipher, dir, data, data, n, at, reg);
}

// Writes n bytes to the sink: through its `write`, or to its descriptor.
// Returns 0, or 1 on a write error.
int sink_write(const pump_sink &out, const std::uint8_t *data, std::size_t n);

// Runs `fn` over each of the `count` parts (`size` bytes apart from
// `parts`) at once: from the second on in threads of their own, as many as
// start (at most `limit`, where it is not -1), each with every signal
// blocked, and the rest and then the first on the calling thread. Returns
// once every part is done.
void run_parts(void *(*fn)(void *), void *parts, std::size_t size, int count, int limit);
template <typename Part>
void run_parts(void *(*fn)(void *), Part *parts, int count, int limit) {
  run_parts(fn, parts, sizeof(Part), count, limit);
}

// The ordered way: `head`, then every chunk of the input, written to the
// sink in stream order (ordered.cpp).
way_result pump_ordered(const pump_plan &plan, int in_fd, std::uint8_t *head, std::size_t head_len,
                        const pump_sink &out, cipher_stream &cipher, direction dir, stream_totals &totals);

// Room taken first: the ordered way into room reserved for the whole
// result (room_first.cpp).
way_result pump_room_first(const pump_plan &plan, int in_fd, std::uint8_t *head, std::size_t head_len,
                           const pump_sink &out, cipher_stream &cipher, direction dir, stream_totals &totals);

// The in-place way: `head`, then the regular input, laid into the result's
// own file through a shared mapping (in_place.cpp).
way_result pump_in_place(const pump_plan &plan, int in_fd, const std::uint8_t *head, std::size_t head_len,
                         int out_fd, cipher_stream &cipher, direction dir, stream_totals &totals);

}  // namespace oskel

#endif

// The plan of a run of the data path: the facts of its two ends, measured
// once, and the way its bytes go, decided from them once. pump carries a
// plan out and measures nothing again.
#ifndef OSKEL_USERFILE_PLAN_H
#define OSKEL_USERFILE_PLAN_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace oskel {

// How pump divides its work. The defaults suit the machine it runs on;
// tests take small chunks and a fixed number of threads to reach every path
// with small inputs.
struct pump_layout {
  std::size_t chunk = std::size_t{1} << 20;  // bytes per read call, per transform and per write call
  int threads = -1;       // threads besides the calling one; -1: from the CPUs the process may use
  int thread_limit = -1;  // threads that may start before creation counts as failed; -1: all
};

// Workers at most: the calling thread and its threads.
inline constexpr int workers_max = 8;
// Threads beside the calling one by default, at most: more do not make
// a single writer faster.
inline constexpr int default_threads_max = 3;
// Workers below which laying in place does not pay: two share the
// allocation no better than one writer behind them does.
inline constexpr int in_place_workers_min = 3;
// Chunks a regular input must hold for its room to be taken first.
inline constexpr std::uint64_t room_chunks_min = 2;
// Chunks a file must hold for the checksum pass to be read in parts.
inline constexpr std::uint64_t checksum_chunks_min = 2;

enum class input_kind {
  regular,  // a regular file: its length is known from where it stands
  stream,   // anything else (a pipe, a terminal): its length is known at its end
};

enum class output_kind {
  own_file,  // the result's own file, which nothing else writes
  direct,    // written where the descriptor writes (a pipe, a terminal, a sink)
};

enum class file_system { other, memory, ext4 };

// What one round of fstat, lseek and fstatfs tells of both ends.
struct data_ends {
  bool unknown = false;       // the input could not be looked at
  input_kind in = input_kind::stream;
  off_t in_at = 0;            // a regular input: where its descriptor stands
  off_t in_size = 0;          // and its size
  std::uint64_t in_left = 0;  // and the bytes between (0 when it stands at or past its end)

  output_kind out = output_kind::direct;
  file_system fs = file_system::other;  // of the result's own file
  off_t out_at = 0;           // where the result's own file stands
  bool out_layable = false;   // own file: unnamed, open for reading and writing, not appending,
                              // and ending where it stands
  std::uint64_t size_limit = UINT64_MAX;  // the process's file size limit
};

// Measures both ends once: the input `in_fd`, and the output `out_fd`,
// which is the result's own file when `own_file` says so.
data_ends measure_ends(int in_fd, int out_fd, bool own_file);

// The facts once `n` more bytes are written to the result's own file from
// where it stood.
inline data_ends after_written(data_ends e, std::size_t n) {
  if (e.out == output_kind::own_file && e.out_at >= 0) e.out_at += static_cast<off_t>(n);
  return e;
}

// The ways pump moves the bytes, best first: the first whose condition
// holds is taken.
enum class pump_way {
  // A regular input of a chunk per worker or more, with in_place_workers_min
  // workers or more, into the result's own unnamed file on a memory file
  // system: each worker lays a stripe of the result in place through a
  // shared mapping (in_place.cpp). Where the kernel refuses, or the input's
  // length changes while it is read, the ordered writes take over.
  in_place,
  // A regular input of room_chunks_min chunks or more into the result's own
  // file on ext4: the room is taken first, as one extent past the file's
  // end, then the ordered writes fill it (pipeline.cpp, sysio/room.cpp).
  room_first,
  // Anything else: every chunk written to the sink in stream order by the
  // ordered writer (ordered.cpp).
  ordered,
};

// A run of pump, decided once.
struct pump_plan {
  data_ends ends;
  std::size_t chunk = 0;        // bytes per read, transform and write
  std::size_t first_read = 0;   // bytes of the first read: a chunk, or less so that every later
                                // write into the result's own file starts on a page boundary
  std::size_t page = 0;         // the page size, 0 when unknown
  int workers = 1;              // the calling thread and its threads
  int thread_limit = -1;        // as in pump_layout
  std::size_t lead = 0;         // bytes before a chunk's data in its buffer (buffer_lead)
  pump_way way = pump_way::ordered;
};

// The kernel copies between its pages and a buffer at a fraction of its
// speed where the destination lies from 1 to 63 bytes past the source,
// counted within 4 KiB (the processor takes the stores for ones the loads
// depend on): a pipe read into a buffer 16 bytes into a page took five
// times as long. Buffers start on a page, so a chunk whose data starts
// `lead` bytes into its buffer is read from `in_pos` and written to
// `out_pos` (their places within a page: 0 for a pipe) without either copy
// being such a one. Returns the lead, below alias_period.
inline constexpr std::size_t alias_period = 4096;
std::size_t buffer_lead(std::uint64_t in_pos, std::uint64_t out_pos);
// True when a copy to `to` from `from` is such a slow one.
inline bool copy_aliases(std::uint64_t to, std::uint64_t from) {
  const std::uint64_t d = (to - from) % alias_period;
  return d >= 1 && d < 64;
}

// The plan for `head_len` bytes already read, then the rest of the input,
// from the facts `ends` and the layout. Measures nothing.
pump_plan plan_pump(const data_ends &ends, std::size_t head_len, const pump_layout &layout = pump_layout{});

// Workers for `layout`: the calling thread and its threads, at most
// workers_max (parts.cpp).
int workers_for(const pump_layout &layout);

}  // namespace oskel

#endif

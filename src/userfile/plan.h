// The plan of the data path: the facts of its two ends, measured once, and
// every decision of a command's data path made from them once, by
// plan_data. The commands and the ways carry a plan out.
#ifndef OSKEL_USERFILE_PLAN_H
#define OSKEL_USERFILE_PLAN_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace oskel {

// How the data path divides its work. The plan's defaults suit the
// machine it runs on; tests take small chunks and a fixed number of threads
// to reach every path with small inputs.
struct pump_layout {
  std::size_t chunk = 0;  // bytes per read call, per transform and per write call; 0: the plan's
  int threads = -1;       // threads besides the calling one; -1: from the CPUs the process may use
  int thread_limit = -1;  // threads that may start before creation counts as failed; -1: all
};

// Bytes per read, transform and write of a stream.
inline constexpr std::size_t default_chunk = std::size_t{1} << 20;
// The same for the growing file: half the default, since a move maps pages
// of the file besides the buffers, and smaller chunks measured no slower
// through a pipe.
inline constexpr std::size_t growing_chunk = std::size_t{512} << 10;
// Workers at most: the calling thread and its threads.
inline constexpr int workers_max = 8;
// Threads beside the calling one by default, at most: more do not make
// a single writer faster.
inline constexpr int default_threads_max = 3;
// Workers below which laying in place, or making a growing file's pages
// present ahead of its writes, does not pay: two share the allocation no
// better than one writer behind them does.
inline constexpr int in_place_workers_min = 3;
// Chunks a regular input must hold for its room to be taken first.
inline constexpr std::uint64_t room_chunks_min = 2;
// Chunks a file must hold for the checksum pass to be read in parts.
inline constexpr std::uint64_t checksum_chunks_min = 2;
// Parts of a move of the growing file run at once, at most.
inline constexpr int move_parts_max = 4;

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
  // end, then the ordered writes fill it (room_first.cpp).
  room_first,
  // Anything else: every chunk written to the sink in stream order by the
  // ordered writer (ordered.cpp).
  ordered,
};

// A run of pump.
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

// The ways a command's bytes go, by what is asked and what the two ends are.
enum class data_way {
  pumped,    // one run of pump, after the bytes already read (decryption)
  one_pass,  // encryption of a regular input into the result's own file: behind a header for the size
             // the input has now, which is written again over itself at the end (encrypt.cpp)
  growing,   // encryption of a stream into the result's own file, behind a size line that gains a
             // digit as it grows (growing.cpp); held in memory where it ends within its first chunk
  twice,     // encryption of a regular input into a target written directly: the checksum pass
             // (checksum.cpp), the header, then the ciphertext
  spooled,   // encryption of a stream into a target written directly: the ciphertext waits in the
             // spool until its header is known
};

// What goes before a growing file's writes, so that they find the file's
// pages or blocks allocated.
enum class write_ahead {
  none,
  pages,  // a memory file system: a thread makes the pages ahead present (sysio/mapping.h)
  room,   // ext4: the room ahead taken in steps, as one extent each
};

// How the growing file moves what is written one byte on.
enum class move_way {
  blocks,  // by the writer itself, block by block from the end
  mapped,  // in parts at once, by threads of their own, through mappings of the file
};

// What a command asks of the data path.
enum class job_kind {
  pump,        // one run of pump
  encryption,  // a user file: the header and the ciphertext, in the way the ends allow
};
struct data_job {
  job_kind kind = job_kind::pump;
  std::size_t head_len = 0;     // pump: bytes already read, passed first
  std::size_t header_base = 0;  // encryption: the header's length without its size's digits
};

// Every decision of the data path, made once by plan_data.
struct data_plan {
  data_way way = data_way::pumped;
  std::size_t header_len = 0;  // one_pass, growing: the header written before pump, for its first size
  pump_plan pump;              // the pump run (for growing, after the first chunk)
  int checksum_parts = 1;      // twice: parts of the checksum pass read at once
  write_ahead ahead = write_ahead::none;  // growing
  move_way moves = move_way::blocks;      // growing
  int movers = 1;                         // growing, mapped: parts of a move at once
};

// The plan for `job` on the ends `ends`, with `layout`. Measures nothing
// but the page size and the CPUs the process may use. What only the run
// can tell is decided where it is met, and says so there: a way the kernel
// refuses or an input that changes length gives way to the ordered writes
// (pipeline.cpp), a stream that ends within its first chunk is held in
// memory (encrypt.cpp), a stripe laid in place reads through a bounce block
// or not (in_place.cpp), and threads or memory that cannot be had leave
// fewer workers.
data_plan plan_data(const data_ends &ends, const data_job &job, const pump_layout &layout = pump_layout{});

}  // namespace oskel

#endif

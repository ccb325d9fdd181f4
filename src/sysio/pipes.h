// Pipes and in-kernel copies: a pipe enlarged to a chunk, a wait for its
// reader, and the kernel's copy of a file's pages to a descriptor.
#ifndef OSKEL_SYSIO_PIPES_H
#define OSKEL_SYSIO_PIPES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace oskel {

// Enlarges the pipe or FIFO `fd` is on to hold `bytes` (at most the size the
// system lets any user ask for), so that a block crosses it in one write
// and one wake-up; any other descriptor, or a pipe already that large or
// that the system will not enlarge, is left as it is.
void widen_pipe(int fd, std::size_t bytes);

// Waits a little (2 ms at most) for the reader of the pipe or FIFO `fd`
// to take what it holds; returns at once for anything else. Before pages
// are handed to a pipe by send_file: they stand within a page where their
// file holds them, and a reader whose reads began inside one of them, left
// there by the bytes written before, copies every one of them to a place a
// few bytes past its source, the slow case of the kernel's copy (a pipe
// into a pipe: 0.63 s against 0.47 s for 512 MiB). Taken alone first, those
// bytes leave the reader's reads starting on the pages' starts.
void await_taken(int fd);

// What send_file did; a caller may hold it as the int 0, 1 or 2.
enum send_result : int {
  send_done = 0,     // every byte is copied
  send_failed = 1,   // a read or write error
  send_refused = 2,  // the kernel cannot copy between these two: no byte was copied
};

// Copies `n` bytes of the file `from`, from `offset`, to the descriptor
// `to` within the kernel: into a pipe, the file's pages are handed over
// without being copied.
[[nodiscard]] send_result send_file(int from, off_t offset, std::uint64_t n, int to);

}  // namespace oskel

#endif

// Opens that may wait for another process: a FIFO opened for reading waits
// in open() until a writer opens it, and one opened for writing until a
// reader does. Made so that a call the host left (call.h) does not stay in
// such an open for ever. Implemented by waiting_open.cpp.
#ifndef OSKEL_SYSIO_WAITING_OPEN_H
#define OSKEL_SYSIO_WAITING_OPEN_H

#include <sys/types.h>

namespace oskel {

// open(path, flags, mode) for a path from outside, on the call thread.
// Where the path is a FIFO, a call already ended does not open it (-1,
// errno ECANCELED), and one ended while this waits in the open has it
// released by release_waiting_open and goes on with the descriptor it got,
// to fail at its next read or write. Any other path is opened as open()
// opens it.
[[nodiscard]] int open_waiting(const char *path, int flags, mode_t mode = 0);

// For the thread that ends a left call (call.cpp), async-signal-safe: where
// the call thread waits in the open of a FIFO, the FIFO's other end is
// opened without waiting and closed again, which lets that open return.
// Returns true when such an open is under way and may be freed so (it may
// not have reached the kernel's wait yet: the caller tries again after a
// moment), false when none is or when its FIFO cannot be opened from here.
bool release_waiting_open();

// In a child after fork: no open is under way there.
void waiting_open_after_fork();

}  // namespace oskel

#endif

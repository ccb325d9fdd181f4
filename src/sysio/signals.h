// A command's signals: steps no handler may cut short, and the guard that
// cleans up and hands a host's signals to the host's own handlers (the
// policy is told at the top of signals.cpp).
#ifndef OSKEL_SYSIO_SIGNALS_H
#define OSKEL_SYSIO_SIGNALS_H

#include <signal.h>

namespace oskel {

// Blocks every signal that can be blocked; restores the mask on destruction.
// Steps that must not be cut short by a handler (a file created and
// registered for removal, a name given and moved) run inside one.
struct signals_blocked {
  sigset_t old;
  signals_blocked();
  signals_blocked(const signals_blocked &) = delete;
  signals_blocked &operator=(const signals_blocked &) = delete;
  ~signals_blocked();
};

// While alive, the command's handlers are installed: a signal that ends the
// process removes what the command left and restores the terminal first; one
// the host handles goes to the host's handler; a stop gives the terminal
// back (docs/embedding.md tells each case). The previous handlers are
// reinstated on destruction.
struct signal_guard {
  signal_guard();
  signal_guard(const signal_guard &) = delete;
  signal_guard &operator=(const signal_guard &) = delete;
  ~signal_guard();
};

}  // namespace oskel

#endif

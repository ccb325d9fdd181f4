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

// While alive, every terminating signal that can be caught (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGPIPE, SIGXFSZ, SIGALRM, SIGUSR1 and
// the rest) that would end the process removes the temporary files of open
// out_files and restores the terminal before the signal takes its course;
// one the host has a handler for is handed to that handler, and the command
// goes on when it returns. A stop (Ctrl-Z) gives the terminal back before
// the process stops and hides the entry again when it continues. The
// previous handlers are reinstated on destruction.
struct signal_guard {
  signal_guard();
  signal_guard(const signal_guard &) = delete;
  signal_guard &operator=(const signal_guard &) = delete;
  ~signal_guard();
};

}  // namespace oskel

#endif

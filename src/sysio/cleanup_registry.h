// The signal handlers' registry of what to undo: the named temporary files
// of open output files and a terminal whose echo is off. Shared by the files
// of this folder only. Callers register and unregister with the signals
// blocked.
#ifndef OSKEL_SYSIO_CLEANUP_REGISTRY_H
#define OSKEL_SYSIO_CLEANUP_REGISTRY_H

#include <signal.h>
#include <termios.h>

namespace oskel::cleanup {

// A temporary file `name` in the directory open as `dir`, which exists now;
// the handler unlinks it.
void add_temp(int dir, const char *name);
void remove_temp(const char *name);

// A terminal state to reinstate on the way out or before a stop, and the
// hidden state to put back when the process continues; or none.
void set_terminal(const struct termios *saved, const struct termios *hidden);
void clear_terminal();

// True while standard input is the controlling terminal and another process
// group is in its foreground: its modes are then that job's (a shell's line
// editor, after `bg`), not ours to read or set. Async-signal-safe.
bool terminal_in_background();

}  // namespace oskel::cleanup

#endif

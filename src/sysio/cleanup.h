// What the signal handler undoes: the temporary files of open output files
// and a terminal whose echo is off. Shared by the files of this folder only.
#ifndef OSKEL_SYSIO_CLEANUP_H
#define OSKEL_SYSIO_CLEANUP_H

#include <termios.h>

namespace oskel::cleanup {

// Paths of temporary files that exist now; the handler unlinks them.
void add_temp(const char *path);
void remove_temp(const char *path);

// A terminal state to reinstate, or none.
void set_terminal(const struct termios *saved);
void clear_terminal();

}  // namespace oskel::cleanup

#endif

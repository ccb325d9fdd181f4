// Hidden entry at a terminal. Only a terminal's echo is switched off, and the
// same stdin stream is read either way, so piped input reads the same bytes.
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "sysio/sysio.h"
#include "sysio/cleanup.h"

namespace oskel {

namespace {
struct termios saved_state;
}

hidden_entry::hidden_entry() {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_state) != 0) return;
  struct termios quiet = saved_state;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Armed before echo goes off, so a signal in between still restores it.
  cleanup::set_terminal(&saved_state);
  // TCSANOW keeps what was typed ahead; TCSAFLUSH would throw it away.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    cleanup::clear_terminal();
    return;
  }
  active = true;
}

hidden_entry::~hidden_entry() {
  if (!active) return;
  // The saved state is reinstated, not a guess at the flags it had.
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_state);
  cleanup::clear_terminal();
  // Enter was not echoed: end the prompt's line.
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace oskel

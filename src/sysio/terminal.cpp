// Hidden entry at a terminal. Only a terminal's echo is switched off, and the
// same stdin stream is read either way, so piped input reads the same bytes.
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "sysio/call.h"
#include "sysio/cleanup_registry.h"
#include "sysio/terminal.h"
#include "sysio/signals.h"
#include "sysio/standard.h"

namespace oskel {

namespace {

struct termios saved_state;
struct termios quiet_state;  // put back when a stopped process continues

// True when a change of the terminal's modes from the background would stop
// the process group: SIGTTOU is neither ignored nor blocked. Otherwise the
// terminal lets the change through, and so does the hidden entry.
bool background_change_stops() {
  struct sigaction current;
  sigset_t blocked;
  if (::sigaction(SIGTTOU, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return false;
  return ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGTTOU) == 0;
}

}  // namespace

namespace cleanup {

bool terminal_in_background() {
  const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground > 0 && foreground != ::getpgrp();
}

}  // namespace cleanup

hidden_entry::hidden_entry() {
  if (!::isatty(STDIN_FILENO)) return;
  // Started in the background, the terminal holds the shell's modes, which
  // are no state to give back, and switching echo off would stop the
  // process anyway: it stops first, as the terminal would stop it, and
  // takes the modes once it is in the foreground.
  if (cleanup::terminal_in_background() && background_change_stops()) ::kill(0, SIGTTOU);
  if (::tcgetattr(STDIN_FILENO, &saved_state) != 0) return;
  quiet_state = saved_state;
  quiet_state.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Armed before echo goes off, so a signal in between still restores it.
  cleanup::set_terminal(&saved_state, &quiet_state);
  // TCSANOW keeps what was typed ahead; TCSAFLUSH would throw it away.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet_state) != 0) {
    cleanup::clear_terminal();
    return;
  }
  active = true;
}

hidden_entry::~hidden_entry() {
  if (!active) return;
  {
    // A stop between the two would hide the entry again once it continues.
    signals_blocked held;
    // A host handler running on the host's thread has the terminal lent and
    // hides the entry again when it returns: the entry ends after that.
    [[maybe_unused]] const int ended = call_hold_point();
    // The saved state is reinstated, not a guess at the flags it had.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_state);
    cleanup::clear_terminal();
  }
  // Enter was not echoed: end the prompt's line.
  std::fputc('\n', message_stream());
  std::fflush(message_stream());
}

}  // namespace oskel

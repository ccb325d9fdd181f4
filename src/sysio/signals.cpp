// Interrupted commands leave no temporary file and no silent terminal.
//
// The handlers run only async-signal-safe calls (unlinkat, tcsetattr,
// tcgetpgrp, getpgrp, sigaction, sigprocmask, raise). A terminating signal
// removes the named temporary files, reinstates the saved terminal state,
// puts back the handler that was there before and raises the signal again,
// so the process ends (or a host's handler runs) as it would have. A fault the processor reported
// (SIGSEGV on a bad address, say) is not raised again: the handler returns,
// the instruction faults once more, and the previous handler sees it as it
// happened. A stop gives the terminal its saved state, stops the process the
// default way, and hides the entry again once the process continues; so does
// a continue after a stop that could not be caught. A process in the
// background leaves the terminal's modes to the job in the foreground.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include "sysio/sysio.h"
#include "sysio/cleanup.h"

namespace oskel {

namespace {

// Every signal whose default action ends the process and that can be caught.
// Besides the requests to stop, a closed pipe on standard output and the file
// size limit end the process in the middle of a write, and limits (SIGXCPU,
// timers), faults and aborts end it anywhere. The real-time signals follow.
constexpr int terminating[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                               SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                               SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
// The stops that come from the terminal or from reading it in the background.
constexpr int stops[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int max_temps = 8;

struct temp_slot {
  volatile int dir = -1;
  const char *volatile name = nullptr;
};

temp_slot temps[max_temps];
const struct termios *volatile terminal_saved;
const struct termios *volatile terminal_hidden;
struct sigaction previous[NSIG];
bool installed[NSIG];
int depth;

void restore_previous(int sig) {
  if (sig > 0 && sig < NSIG && installed[sig]) {
    ::sigaction(sig, &previous[sig], nullptr);
    installed[sig] = false;
  }
}

void on_terminate(int sig, siginfo_t *info, void *) {
  int saved_errno = errno;
  for (const temp_slot &t : temps)
    if (const char *name = t.name) ::unlinkat(t.dir, name, 0);
  if (const struct termios *t = terminal_saved; t != nullptr && !cleanup::terminal_in_background())
    ::tcsetattr(STDIN_FILENO, TCSANOW, t);
  restore_previous(sig);
  // A fault reported by the processor comes back when the instruction runs
  // again; one that was sent must be sent again.
  bool fault = (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP) &&
               info != nullptr && info->si_code > 0;
  if (!fault) ::raise(sig);  // blocked until this handler returns, then delivered as before
  errno = saved_errno;
}

// Hides the entry again, where the terminal is ours: a process continued in
// the background (`bg`) leaves the shell's modes alone.
void hide_again(const struct termios *saved) {
  if (const struct termios *hidden = terminal_hidden;
      hidden != nullptr && terminal_saved == saved && !cleanup::terminal_in_background())
    ::tcsetattr(STDIN_FILENO, TCSANOW, hidden);
}

void on_stop(int sig, siginfo_t *, void *) {
  int saved_errno = errno;
  const struct termios *saved = terminal_saved;
  if (saved != nullptr && !cleanup::terminal_in_background()) ::tcsetattr(STDIN_FILENO, TCSANOW, saved);
  // Stop the default way: the handler is set aside and the signal let through.
  struct sigaction dfl {}, mine {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, &mine);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::raise(sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);  // the process stops here until SIGCONT
  ::sigprocmask(SIG_BLOCK, &only, nullptr);
  ::sigaction(sig, &mine, nullptr);
  hide_again(saved);
  errno = saved_errno;
}

// A stop that cannot be caught (SIGSTOP) leaves the shell to put its own
// modes back; the continue hides the entry again.
void on_continue(int, siginfo_t *, void *) {
  int saved_errno = errno;
  hide_again(terminal_saved);
  errno = saved_errno;
}

void install(int sig, void (*handler)(int, siginfo_t *, void *), const sigset_t &mask) {
  installed[sig] = false;
  if (::sigaction(sig, nullptr, &previous[sig]) != 0) return;
  // A signal the process ignores stays ignored.
  if (!(previous[sig].sa_flags & SA_SIGINFO) && previous[sig].sa_handler == SIG_IGN) return;
  // A stop or a continue is taken over only where it has its default action.
  if ((handler == on_stop || handler == on_continue) &&
      ((previous[sig].sa_flags & SA_SIGINFO) || previous[sig].sa_handler != SIG_DFL))
    return;
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  action.sa_mask = mask;
  installed[sig] = ::sigaction(sig, &action, nullptr) == 0;
}

}  // namespace

namespace cleanup {

void add_temp(int dir, const char *name) {
  for (auto &slot : temps)
    if (slot.name == nullptr) {
      slot.dir = dir;
      slot.name = name;
      return;
    }
}

void remove_temp(const char *name) {
  for (auto &slot : temps)
    if (slot.name == name) {
      slot.name = nullptr;
      slot.dir = -1;
    }
}

void set_terminal(const struct termios *saved, const struct termios *hidden) {
  terminal_hidden = hidden;
  terminal_saved = saved;
}

void clear_terminal() {
  terminal_saved = nullptr;
  terminal_hidden = nullptr;
}

}  // namespace cleanup

signal_guard::signal_guard() {
  if (depth++ > 0) return;
  // One handler at a time: cleaning up twice, or stopping in the middle of it,
  // would help nobody.
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : terminating) sigaddset(&mask, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&mask, sig);
  for (int sig : stops) sigaddset(&mask, sig);
  for (int sig : terminating) install(sig, on_terminate, mask);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) install(sig, on_terminate, mask);
  for (int sig : stops) install(sig, on_stop, mask);
  install(SIGCONT, on_continue, mask);
}

signal_guard::~signal_guard() {
  if (--depth > 0) return;
  for (int sig = 1; sig < NSIG; ++sig) restore_previous(sig);
}

signals_blocked::signals_blocked() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
}

signals_blocked::~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }

}  // namespace oskel

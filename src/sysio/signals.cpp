// Interrupted commands leave no temporary file and no silent terminal, and
// a host's own signal handlers stay the host's. What that means signal by
// signal is told once, for hosts, in docs/embedding.md ("What a call does to
// the process"); the call thread's side of it at the top of call.cpp.
//
// The handlers run only async-signal-safe calls (unlinkat, tcsetattr,
// tcgetpgrp, getpgrp, sigaction, sigprocmask, raise, tgkill, futex) and the
// host's own handler. A fault that will end the process is not raised again:
// the handler cleans up and returns, the instruction faults once more, and
// the default action sees it as it happened.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <pthread.h>
#include <termios.h>
#include <ucontext.h>
#include <unistd.h>

#include "sysio/call.h"
#include "sysio/cleanup_registry.h"
#include "sysio/signals.h"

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

// Removes the named temporary files and gives the terminal its saved state.
void clean_up() {
  for (const temp_slot &t : temps)
    if (const char *name = t.name) ::unlinkat(t.dir, name, 0);
  if (const struct termios *t = terminal_saved; t != nullptr && !cleanup::terminal_in_background())
    ::tcsetattr(STDIN_FILENO, TCSANOW, t);
}

// At a normal exit nothing is registered any more; an exit() from a host's
// signal handler in the middle of a command finds its files and terminal.
void clean_up_at_exit() {
  end_call_at_exit();
  clean_up();
}

// True when the action is a handler of the host's own.
bool host_handler(const struct sigaction &action) {
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// The requests to end the process, whose handlers often end it themselves.
bool asks_to_end(int sig) { return sig == SIGHUP || sig == SIGINT || sig == SIGQUIT || sig == SIGTERM; }

void hide_again(const struct termios *saved);
void on_terminate(int sig, siginfo_t *info, void *context);
void on_stop(int sig, siginfo_t *info, void *context);
void run_host_handler(int sig, siginfo_t *info, void *context, const sigset_t &interrupted);

// The signals whose default action neither ends nor stops the process.
bool harmless_by_default(int sig) { return sig == SIGCHLD || sig == SIGWINCH || sig == SIGURG || sig == SIGCONT; }
bool is_stop(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// Nested hand-overs that gave the terminal its saved state; the entry is
// hidden again when the outermost one ends.
volatile int terminal_lent;

// Runs the host's handler for `sig` as the kernel would have: with the mask
// the signal interrupted, the handler's own mask and, unless SA_NODEFER,
// the signal itself blocked; once only under SA_RESETHAND.
void hand_to_host(int sig, siginfo_t *info, void *context) {
  sigset_t interrupted;
  if (context != nullptr)
    interrupted = static_cast<ucontext_t *>(context)->uc_sigmask;
  else
    ::pthread_sigmask(SIG_BLOCK, nullptr, &interrupted);
  run_host_handler(sig, info, context, interrupted);
}

void run_host_handler(int sig, siginfo_t *info, void *context, const sigset_t &interrupted) {
  const struct sigaction host = previous[sig];
  if (host.sa_flags & SA_RESETHAND) {
    previous[sig].sa_handler = SIG_DFL;
    previous[sig].sa_flags = 0;
    sigemptyset(&previous[sig].sa_mask);
  }
  sigset_t mask = interrupted;
  sigorset(&mask, &mask, &host.sa_mask);
  if (!(host.sa_flags & SA_NODEFER)) sigaddset(&mask, sig);

  const struct termios *saved = terminal_saved;
  const bool lend = asks_to_end(sig) && saved != nullptr && !cleanup::terminal_in_background();
  if (lend) {
    terminal_lent = terminal_lent + 1;
    ::tcsetattr(STDIN_FILENO, TCSANOW, saved);
  }
  sigset_t ours;
  ::pthread_sigmask(SIG_SETMASK, &mask, &ours);
  if (host.sa_flags & SA_SIGINFO)
    host.sa_sigaction(sig, info, context);
  else
    host.sa_handler(sig);
  ::pthread_sigmask(SIG_SETMASK, &ours, nullptr);
  if (lend) {
    terminal_lent = terminal_lent - 1;
    if (terminal_lent == 0) hide_again(saved);
  }
}

// After the host's handler for a processor fault returned: where it set
// another action in place of this module's (the default, to let the fault
// end the process when the instruction runs again), that action stays, and
// a fault that will now end the process cleans up first.
void after_host_fault(int sig) {
  struct sigaction now;
  if (::sigaction(sig, nullptr, &now) != 0 || ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_terminate))
    return;
  installed[sig] = false;
  if (!host_handler(now)) clean_up();
}

void on_terminate(int sig, siginfo_t *info, void *context) {
  int saved_errno = errno;
  // A fault reported by the processor comes back when the instruction runs
  // again; one that was sent must be sent again.
  bool fault = (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP) &&
               info != nullptr && info->si_code > 0;
  if (sig != SIGABRT && sig > 0 && sig < NSIG && host_handler(previous[sig])) {
    // The host's own, a fault too: its handler may well recover from it (a
    // collector, a JIT, a sandbox), so nothing is cleaned up or dropped. A
    // signal on a call's own thread is the host's thread's to take; on
    // the thread that made the call, the handler's run is marked, since it
    // may jump out of the call.
    if (fault) {
      hand_to_host(sig, info, context);
      after_host_fault(sig);
    } else if (!call_thread_takes(sig)) {
      const unsigned mark = host_handler_starts();
      hand_to_host(sig, info, context);
      host_handler_ends(mark);
    }
    errno = saved_errno;
    return;
  }
  // A host handler with SA_RESETHAND has run: the default action now.
  if (is_stop(sig)) {
    on_stop(sig, info, context);
    errno = saved_errno;
    return;
  }
  if (harmless_by_default(sig)) {
    restore_previous(sig);
    errno = saved_errno;
    return;
  }
  clean_up();
  restore_previous(sig);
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

// Installs `handler` for `sig` where its action is the default one (none
// where `handler` is null), and the hand-over to the host's handler where
// the host has one.
void install(int sig, void (*handler)(int, siginfo_t *, void *), const sigset_t &mask) {
  installed[sig] = false;
  if (::sigaction(sig, nullptr, &previous[sig]) != 0) return;
  const struct sigaction &prev = previous[sig];
  // A signal the process ignores stays ignored.
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  if (host_handler(prev)) {
    // The host's flags that tell the kernel how to deliver the signal or
    // what to do besides stay the host's; its alternate stack, where it
    // asked for one, serves this handler too (a stack overflow is
    // reported on it).
    action.sa_sigaction = on_terminate;
    action.sa_flags = SA_SIGINFO | (prev.sa_flags & (SA_ONSTACK | SA_RESTART | SA_NOCLDSTOP | SA_NOCLDWAIT));
  } else if (handler != nullptr) {
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART | (prev.sa_flags & SA_ONSTACK);
  } else {
    return;
  }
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

namespace {

// In a child forked during a command: no command runs here, so the host's
// handlers are back, and the parent's temporaries and terminal are none of
// the child's to restore or remove at its exit.
void in_child_after_fork() {
  for (auto &slot : temps) {
    slot.name = nullptr;
    slot.dir = -1;
  }
  terminal_saved = nullptr;
  terminal_hidden = nullptr;
  terminal_lent = 0;
  if (depth > 0)
    for (int sig = 1; sig < NSIG; ++sig) restore_previous(sig);
  depth = 0;
}

}  // namespace

signal_guard::signal_guard() {
  static const bool at_fork = ::pthread_atfork(nullptr, nullptr, in_child_after_fork) == 0;
  (void)at_fork;
  if (depth++ > 0) return;
  // A host handler that jumped while it had the terminal lent never gave it back.
  terminal_lent = 0;
  static bool exit_handler = std::atexit(clean_up_at_exit) == 0;
  (void)exit_handler;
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
  for (int sig : {SIGCHLD, SIGWINCH, SIGURG}) install(sig, nullptr, mask);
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

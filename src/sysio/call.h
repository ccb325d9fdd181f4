// A host's call into the module, run on a thread of the module's own while
// the host's thread waits for it, so that a host whose signal handler jumps
// out of the call (siglongjmp) leaves nothing that can harm it: the call's
// state is on the module's thread, never on the stack the host goes back
// to. Implemented by call.cpp; the whole design is described there.
#ifndef OSKEL_SYSIO_CALL_H
#define OSKEL_SYSIO_CALL_H

#include <signal.h>

namespace oskel {

// Runs `command` with copies of the `argc` strings of `argv` (any of them
// may be null) on a thread of its own, and returns its result. The host's
// thread waits, and runs there the host's handlers for the signals the call
// takes. Called on a call's own thread (a command that runs another), it
// runs `command` at once. A call the host left by a jump is ended first.
int run_call(int argc, const char *const *argv, int (*command)(int argc, char **argv));

// Ends a call the host left by a jump, if there is one: it is told to stop,
// its thread unwinds everything the call held (files, temporaries, the
// terminal, the signal handlers, wiped buffers) and is joined. Another
// thread's call that is still running is waited for instead. Every entry
// into the module that reads or changes its state calls it first. Returns
// true when it is called from a host handler that a running call handed a
// signal to: that call goes on.
bool end_abandoned_call();

// At the process's exit (from a host handler, or another thread): the
// running call is ended and given a moment to give back what it holds.
void end_call_at_exit();

// On a call's thread, for the module's signal handling (signal_guard): the
// thread takes the process's signals (with the mask the host called with)
// while the module's handlers stand, and only those its own writes raise
// otherwise, so that no host handler ever runs on it.
void call_takes_signals();
void call_refuses_signals();

// Where a call's threads may be held: before each read or write. Waits while
// a host handler the call handed a signal to is running, since a handler
// that jumps leaves the call to be ended by the next one. Returns 0 to go
// on, or 1 when the call was ended meanwhile (the transfer then fails).
int call_hold_point();

// True when the call on this thread was ended by a later call: it is
// unwinding, and what it would say is said to nobody.
bool call_abandoned();

// For a signal handler on a call's own thread: hands `sig` to the host's
// thread, whose handler for it runs there. Returns false where this is no
// call's thread (the handler may then run here).
bool forward_to_host(int sig, const siginfo_t *info);

// For a signal handler on the host's thread: when `info` is a signal that a
// call's thread handed over, puts the original siginfo in `info` and returns
// true. The call is held (call_hold_point) until release_host_signal.
bool take_forwarded(int sig, siginfo_t *info);
void release_host_signal();

// Runs the host's handler for `sig` on this thread as the kernel would have,
// with `interrupted` as the mask it interrupted (signals.cpp).
void run_host_handler(int sig, siginfo_t *info, void *context, const sigset_t &interrupted);

}  // namespace oskel

#endif

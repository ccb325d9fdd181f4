// A host's call into the module, run on the module's own call thread while
// the host's thread waits for it, so that a host whose signal handler jumps
// out of the call (siglongjmp) leaves nothing that can harm it: the call's
// state is on the call thread, never on the stack the host goes back to.
// Implemented by call.cpp; the whole design is described there.
#ifndef OSKEL_SYSIO_CALL_H
#define OSKEL_SYSIO_CALL_H

namespace oskel {

// Runs `command` with copies of the `argc` strings of `argv` (any of them
// may be null) on the call thread, and returns its result. The host's
// thread waits with its own signal mask, so that its signals reach it and
// its handlers run there. Called on the call thread (a command that runs
// another), it runs `command` at once. A call the host left is ended first.
int run_call(int argc, const char *const *argv, int (*command)(int argc, char **argv));

// Ends a call the host left (by a jump out of a handler, from a handler, or
// with its thread cancelled), if there is one: it is told to stop, and its
// thread unwinds everything the call held (files, temporaries, the
// terminal, the signal handlers, wiped buffers) before this returns.
// Another thread's call that is still running is waited for instead. Every
// entry into the module that reads or changes its state calls it first.
void end_abandoned_call();

// At the process's exit (from a host handler, or another thread): the
// running call is ended and given a moment to give back what it holds.
void end_call_at_exit();

// Where a call's threads may be held: before each read or write. Waits while
// a host handler runs on the thread that made the call, since a handler
// that jumps leaves the call to be ended by the next one. Returns 0 to go
// on, or 1 when the call was ended meanwhile (the transfer then fails).
int call_hold_point();

// True when the call that runs was ended by a later call: it is unwinding,
// and what it would say is said to nobody.
bool call_abandoned();

// For the module's signal handlers (signals.cpp), async-signal-safe.
//
// On the call thread, which takes only the processor's faults and the
// signals its own writes raise (SIGPIPE, SIGXFSZ), a signal that a host
// handler is to take: one its writes raised is noted, and raised on the
// host's thread once the call has returned; one sent to the process that
// landed here is sent on to the host's thread. Returns false on any other
// thread: the handler runs there.
bool call_thread_takes(int sig);
// Around a host handler's run: on the thread whose call runs, the call is
// held until the handler returns (host_handler_ends with the mark), and
// stays held if it jumps. Returns the mark; 0 on any other thread.
unsigned host_handler_starts();
void host_handler_ends(unsigned mark);

}  // namespace oskel

#endif

// Scope-bound cleanup: every guard of the module that undoes something when
// its scope ends, on every path out of a command. A command states what it
// holds, and each failure is then a plain `return`.
#ifndef OSKEL_SYSIO_SCOPE_H
#define OSKEL_SYSIO_SCOPE_H

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace oskel {

// Zeroes memory in a way the compiler cannot drop. The one way secrets
// (key texts, key tables, credentials, plaintext blocks) are wiped.
void wipe(void *p, std::size_t n);

// Wipes a secret when it goes out of scope.
struct wipe_on_exit {
  void *p;
  std::size_t n;
  ~wipe_on_exit() { wipe(p, n); }
};

// A descriptor closed when it goes out of scope.
struct fd_holder {
  int fd = -1;
  explicit fd_holder(int f) : fd(f) {}
  fd_holder(const fd_holder &) = delete;
  fd_holder &operator=(const fd_holder &) = delete;
  ~fd_holder();
};

// A buffer that is wiped (it held plaintext) and freed with its scope;
// `data` is null when memory ran out. Only its first `used` bytes are
// wiped: all of it, unless its user knows that less was ever written (a
// large buffer of which a small input used a few pages).
struct block_buffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::size_t used = 0;
  explicit block_buffer(std::size_t n);
  block_buffer(const block_buffer &) = delete;
  block_buffer &operator=(const block_buffer &) = delete;
  ~block_buffer();
};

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

// While alive, and when standard input is a terminal, switches echo off.
// On destruction it restores the saved terminal state and writes the
// newline that the hidden Enter did not show.
struct hidden_entry {
  bool active = false;
  hidden_entry();
  hidden_entry(const hidden_entry &) = delete;
  hidden_entry &operator=(const hidden_entry &) = delete;
  ~hidden_entry();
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

// Set up at the entry of each command, for its length: reopens closed
// standard descriptors on /dev/null, and sends the command's messages to
// standard error when `target` is standard output, so that standard output
// carries only the target's bytes. `ok` is false when a closed standard
// descriptor could not be reopened.
struct command_streams {
  std::FILE *previous;
  bool ok;
  explicit command_streams(const char *target);
  command_streams(const command_streams &) = delete;
  command_streams &operator=(const command_streams &) = delete;
  ~command_streams();
};

}  // namespace oskel

#endif

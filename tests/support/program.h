// Runs the built oskel-cryptor as a user or a script would.
#ifndef OSKEL_TEST_PROGRAM_H
#define OSKEL_TEST_PROGRAM_H

#include <functional>
#include <string>
#include <vector>

namespace oskel_test {

struct run_result {
  std::string out;       // everything written to standard output (or the terminal)
  std::string err;       // standard error; pipes only
  int status = -1;       // exit status, or 128 + signal number
  bool echo_after = true;  // pseudo-terminal runs: the terminal's echo flag at exit
};

// When set, runs in the child after its standard streams are in place and
// just before the program starts: a test can switch to another user there,
// point a standard stream at a file, or set a limit.
extern std::function<void()> before_exec;

// Runs the program with `args` (argv[0] is added) in directory `cwd`, with
// `input` on standard input through a pipe that is closed after it.
run_result run(const std::vector<std::string> &args, const std::string &input = "",
               const std::string &cwd = ".");

// The same with standard input closed, as under CI.
run_result run_without_stdin(const std::vector<std::string> &args, const std::string &cwd = ".");

// The same with descriptor `fd` (0, 1 or 2) closed in the program, as the
// shell's `<&-`, `>&-` or `2>&-` leave it. `input` is fed unless `fd` is 0;
// what a closed descriptor would have carried is not captured.
run_result run_with_closed(int fd, const std::vector<std::string> &args, const std::string &input,
                           const std::string &cwd);

// True when this test program runs under valgrind, whose programs started
// from here run under it too: every run of the program takes about a
// second there, so tests that repeat runs do fewer.
bool under_valgrind();

// True when the kernel carries out this program's system calls as another
// architecture's: the tests run under a user-mode emulator (qemu-user),
// which does not do everything the kernel does for a native program.
bool under_emulator();

// What such an emulator does not do: started through binfmt_misc with its
// open-binary flag, qemu-user takes the descriptor of the program's file
// that the kernel hands it for none when it is 0, and never closes it, so a
// program started with standard input closed finds its own file open there.
// Tests of a closed standard input skip with this reason under an emulator.
extern const char *const stdin_not_closed_under_emulator;

// One step of a terminal dialogue: wait until the output seen so far
// contains `expect` (after what earlier steps matched), then type `send`.
struct pty_step {
  std::string expect;
  std::string send;
  int pause_ms = 0;  // how long the program waits for `send` once it reads the terminal
};

// Runs the program on a pseudo-terminal and plays the steps. `out` is what
// the terminal showed, echo included.
run_result run_pty(const std::vector<std::string> &args, const std::vector<pty_step> &steps,
                   const std::string &cwd = ".");

// Runs the program, feeds `input`, waits until `ready(cwd)` holds (polled)
// or a timeout, then sends `sig` (none when 0) and waits for the end.
run_result run_and_signal(const std::vector<std::string> &args, const std::string &input,
                          const std::string &cwd, int sig, bool (*ready)(const std::string &cwd));

// Runs the program on a pseudo-terminal and plays the steps; then waits
// until the terminal's echo is off (the program is waiting for a hidden
// entry), sends `sig` and waits for the end. When echo never goes off the
// program is killed and the status is -1.
run_result run_pty_and_signal(const std::vector<std::string> &args, const std::vector<pty_step> &steps,
                              const std::string &cwd, int sig);

}  // namespace oskel_test

#endif

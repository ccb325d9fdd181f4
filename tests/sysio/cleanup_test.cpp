// A signal in the middle of a command: the temporary file goes, the
// terminal gets its echo back, and the signal then ends the process as it
// would have. Each case runs in a child process on a pseudo-terminal.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sysio/terminal.h"
#include "output/output.h"
#include "sysio/signals.h"
#include "support/files.h"

namespace oskel_test {
namespace {

struct signalled {
  int status = 0;
  bool was_armed = false;  // echo was off and the output file was open
  bool echo_after = false;
};

// A host's fault handler that lets the fault end the process: it puts the
// default action back and returns, and the instruction faults again.
void fault_ends_it(int sig) { ::signal(sig, SIG_DFL); }

// Touches a page that may not be read: a fault the processor reports.
void fault() {
  void *page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) static_cast<void>(*static_cast<volatile char *>(page));
}

// The child prepares the output file, switches echo off as the key entry
// does, reports that, and raises `sig` (or, with `faults`, takes a real
// SIGSEGV, handled by `host` when one is given).
signalled interrupt_command(const std::string &target, int sig, bool faults = false,
                            void (*host)(int) = nullptr) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
  int report[2];
  if (::pipe(report) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::close(report[0]);
    ::dup2(slave, STDIN_FILENO);
    // As in a shell's child, whatever this test runs under (nohup ignores SIGHUP).
    ::signal(sig, host != nullptr ? host : SIG_DFL);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    oskel::signal_guard guard;
    oskel::out_file out;
    if (oskel::out_open(out, target.c_str()) != 0) ::_exit(3);
    oskel::hidden_entry hidden;
    termios t;
    bool armed = hidden.active && ::tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) == 0 &&
                 out.fd >= 0;
    char c = armed ? 'y' : 'n';
    if (::write(report[1], &c, 1) != 1) ::_exit(4);
    if (faults)
      fault();
    else
      ::raise(sig);
    ::_exit(5);  // the signal did not end the process
  }
  ::close(slave);
  ::close(report[1]);
  signalled r;
  char c = 0;
  r.was_armed = ::read(report[0], &c, 1) == 1 && c == 'y';
  ::close(report[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
  termios t;
  r.echo_after = ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
  ::close(master);
  return r;
}

TEST(SignalCleanup, TemporaryFileAndTerminal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (bool exists : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (exists ? ", file existed" : ", new file"));
      temp_dir dir;
      if (exists) write_file(dir / "key.sig", "old bytes", 0644);
      signalled r = interrupt_command(dir / "key.sig", sig);
      EXPECT_TRUE(r.was_armed);
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_TRUE(r.echo_after);
      EXPECT_EQ(list_dir(dir.path), exists ? std::vector<std::string>{"key.sig"} : std::vector<std::string>{});
      if (exists) {
        EXPECT_EQ(read_file(dir / "key.sig"), "old bytes");
      }
    }
  }
}

// A real fault that ends the process, by the default action or by a host
// handler that puts the default back, cleans up before it does.
TEST(SignalCleanup, AFaultThatEndsTheProcess) {
  for (void (*host)(int) : {static_cast<void (*)(int)>(nullptr), fault_ends_it}) {
    SCOPED_TRACE(host == nullptr ? "default action" : "a host handler that lets it end the process");
    temp_dir dir;
    write_file(dir / "key.sig", "old bytes", 0644);
    signalled r = interrupt_command(dir / "key.sig", SIGSEGV, true, host);
    EXPECT_TRUE(r.was_armed);
    EXPECT_EQ(r.status, 128 + SIGSEGV);
    EXPECT_TRUE(r.echo_after);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"key.sig"});
    EXPECT_EQ(read_file(dir / "key.sig"), "old bytes");
  }
}

void host_handler(int) {}

// A host's own handlers come back when the command is done, and a signal the
// host ignores stays ignored meanwhile.
TEST(SignalCleanup, HostHandlersAreReinstated) {
  struct sigaction mine {};
  mine.sa_handler = host_handler;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved_term;
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &saved_term), 0);
  ASSERT_NE(::signal(SIGHUP, SIG_IGN), SIG_ERR);
  {
    oskel::signal_guard guard;
    struct sigaction now;
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_NE(now.sa_handler, host_handler);
    ::sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
  }
  struct sigaction after;
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, host_handler);
  ::sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGTERM, &saved_term, nullptr);
  ::signal(SIGHUP, SIG_DFL);
}

}  // namespace
}  // namespace oskel_test

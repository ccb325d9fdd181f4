// Ctrl-Z at a hidden prompt, then fg. The program runs as a job of a small
// shell on a pseudo-terminal; like an interactive shell, that shell puts its
// own terminal modes back when the job stops. The program must give the
// terminal back before it stops (echo on while stopped) and hide the entry
// again once it continues, so that nothing typed after fg is shown.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "faults/work.h"

namespace faults {
namespace {

// The shell: starts the program as a foreground job, and each time the job
// stops reports whether echo was on, puts its own modes back, reads a line
// (the "fg" typed at it) and continues the job in the foreground. Ends with
// the job's status. A job started in the background finds the terminal in
// the modes of the shell's line editor (no echo, no lines, Enter as a
// carriage return), as an interactive shell leaves it while it waits for
// the next command.
[[noreturn]] void job_shell(const std::vector<std::string> &args, const std::string &cwd, bool background) {
  ::signal(SIGTTOU, SIG_IGN);
  struct termios own;
  ::tcgetattr(STDIN_FILENO, &own);
  if (background) {
    struct termios editing = own;
    editing.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    editing.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &editing);
  }
  pid_t job = ::fork();
  if (job == 0) {
    ::setpgid(0, 0);
    if (!background) ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    ::signal(SIGTTOU, SIG_DFL);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char *> argv{const_cast<char *>(OSKEL_BINARY)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(OSKEL_BINARY, argv.data());
    ::_exit(127);
  }
  ::setpgid(job, job);
  if (!background) ::tcsetpgrp(STDIN_FILENO, job);
  for (;;) {
    int st = 0;
    if (::waitpid(job, &st, WUNTRACED) < 0) ::_exit(120);
    if (WIFEXITED(st)) ::_exit(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) ::_exit(100 + WTERMSIG(st));
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    struct termios now;
    ::tcgetattr(STDIN_FILENO, &now);
    const char *seen = (now.c_lflag & ECHO) ? "[stopped, echo on]\n" : "[stopped, echo off]\n";
    // Its own modes go back before the report, which the test waits for
    // before it types: a line typed while the job's or the line editor's
    // modes still held would be taken in those.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &own);
    if (::write(STDOUT_FILENO, seen, std::strlen(seen)) < 0) ::_exit(121);
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
    ::tcsetpgrp(STDIN_FILENO, job);
    ::kill(-job, SIGCONT);
  }
}

// What the terminal showed, and how the run ended.
struct job_run {
  std::string shown;
  int status = -1;
  bool echo_after = false;
};

// One step: wait for `expect` in what the terminal shows (or, when empty,
// for echo to go off), then type `send`, or send `signal` to the job in the
// foreground.
struct step {
  std::string expect;
  std::string send;
  int signal = 0;
};

job_run run_job(const std::vector<std::string> &args, const std::string &cwd, const std::vector<step> &steps,
                bool background = false) {
  int master = -1;
  pid_t shell = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (shell < 0) std::abort();
  if (shell == 0) job_shell(args, cwd, background);
  job_run r;
  std::size_t matched = 0, next = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    while (next < steps.size()) {
      const step &s = steps[next];
      if (s.expect.empty()) {
        struct termios t;
        if (::tcgetattr(master, &t) != 0 || (t.c_lflag & ECHO) != 0) break;
      } else {
        auto at = r.shown.find(s.expect, matched);
        if (at == std::string::npos) break;
        matched = at + s.expect.size();
      }
      // A moment for the program to reach its read after the prompt.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (s.signal != 0) {
        if (pid_t job = ::tcgetpgrp(master); job <= 0 || ::kill(-job, s.signal) != 0) break;
      } else if (!s.send.empty() && ::write(master, s.send.data(), s.send.size()) < 0) {
        break;
      }
      ++next;
    }
    pollfd p{master, POLLIN, 0};
    int n = ::poll(&p, 1, 5);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = ::read(master, buf, sizeof buf);
    if (got <= 0) break;  // the shell has ended
    r.shown.append(buf, static_cast<std::size_t>(got));
  }
  int st = 0;
  if (::waitpid(shell, &st, WNOHANG) == 0) {
    ::kill(shell, SIGKILL);
    ::waitpid(shell, &st, 0);
  }
  struct termios t;
  r.echo_after = ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
  ::close(master);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(StoppedAtAPrompt, TerminalGivenBackAndEntryHiddenAgain) {
  // Under valgrind the terminal's Ctrl-Z does not stop the job: the stop and
  // the continue that the test is about never happen there.
  if (under_valgrind()) GTEST_SKIP() << "a job under valgrind is not stopped by Ctrl-Z";
  const std::string suspend(1, '\x1a');  // Ctrl-Z
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<step> steps;
    const char *written;  // the file the run writes
    std::string (*expected)(work &w);  // its first bytes, typed "secret" each time
  } cases[] = {
      {.name = "password of the creation dialogue",
       .args = {"-t", "key.sig", "--create-user", "t.bin", "--file", "in"},
       .steps = {{"Login: ", "carol\n"}, {"Password: ", "xy"}, {"", suspend}, {"[stopped, ", "fg\n"},
        {"", "secret\n"}, {"Repeat password: ", "secret\n"}},
       .written = "t.bin", .expected = [](work &) { return std::string("carol\nsecret\n"); }},
      {.name = "repeat of the creation dialogue",
       .args = {"-t", "key.sig", "--create-user", "t.bin", "--file", "in"},
       .steps = {{"Login: ", "carol\n"}, {"Password: ", "secret\n"}, {"Repeat password: ", "xy"}, {"", suspend},
        {"[stopped, ", "fg\n"}, {"", "secret\n"}},
       .written = "t.bin", .expected = [](work &) { return std::string("carol\nsecret\n"); }},
      {.name = "password of the reading dialogue",
       .args = {"-t", "key.sig", "--user", "s.bin", "--file", "o"},
       .steps = {{"Login: ", "carol\n"}, {"Password: ", "xy"}, {"", suspend}, {"[stopped, ", "fg\n"}, {"", "secret\n"}},
       .written = "o", .expected = [](work &w) { return w.plain; }},
      {.name = "signature key", .args = {"--sig", "new.sig"},
       .steps = {{"Signature key: ", "xy"}, {"", suspend}, {"[stopped, ", "fg\n"},
        {"", "secret\n"}},
       .written = "new.sig",
       .expected = [](work &w) {
         EXPECT_EQ(run({"--sig", "ref.sig"}, "secret\n", w.path).status, 0);
         return read_file(w / "ref.sig");
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work w;
    ASSERT_EQ(run({"-t", "key.sig", "--create-user", "s.bin", "--file", "in"}, "carol\nsecret\nsecret\n", w.path).status, 0);
    auto r = run_job(c.args, w.path, c.steps);
    // Echo was on while the job was stopped, and what was typed after fg
    // (with echo off again) was not shown.
    EXPECT_NE(r.shown.find("[stopped, echo on]"), std::string::npos) << r.shown;
    EXPECT_EQ(r.shown.find("secret"), std::string::npos) << r.shown;
    EXPECT_EQ(r.status, 0) << r.shown;
    EXPECT_TRUE(r.echo_after);
    const std::string expected = c.expected(w);
    EXPECT_EQ(read_file(w / c.written).substr(0, expected.size()), expected);
  }
}

// A stop that cannot be caught (SIGSTOP, as `kill -STOP` sends) leaves echo
// off while the job is stopped, and the shell puts its own modes back; after
// fg the entry is hidden again. A job started in the background waits to be
// in the foreground before it takes the terminal's modes, so that it gives
// back, and reads with, the shell's ordinary ones, not its line editor's.
TEST(StoppedAtAPrompt, StoppedFromOutsideOrStartedInTheBackground) {
  if (under_valgrind()) GTEST_SKIP() << "a job under valgrind is not stopped the way the test needs";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    bool background;
    std::vector<step> steps;
    const char *written;
    std::string (*expected)(work &w);
  } cases[] = {
      {.name = "password of the creation dialogue, SIGSTOP",
       .args = {"-t", "key.sig", "--create-user", "t.bin", "--file", "in"}, .background = false,
       .steps = {{"Login: ", "carol\n"}, {"", "", SIGSTOP}, {"[stopped, ", "fg\n"}, {"", "secret\n"},
        {"Repeat password: ", "secret\n"}},
       .written = "t.bin", .expected = [](work &) { return std::string("carol\nsecret\n"); }},
      {.name = "password of the reading dialogue, SIGSTOP", .args = {"-t", "key.sig", "--user", "s.bin", "--file", "o"},
       .background = false,
       .steps = {{"Login: ", "carol\n"}, {"", "", SIGSTOP}, {"[stopped, ", "fg\n"}, {"", "secret\n"}}, .written = "o",
       .expected = [](work &w) { return w.plain; }},
      {.name = "signature key, SIGSTOP", .args = {"--sig", "new.sig"}, .background = false,
       .steps = {{"", "", SIGSTOP}, {"[stopped, ", "fg\n"}, {"", "secret\n"}}, .written = "new.sig",
       .expected = [](work &w) { return read_file(w / "ref.sig"); }},
      {.name = "signature key, started in the background", .args = {"--sig", "new.sig"}, .background = true,
       .steps = {{"[stopped, ", "fg\n"}, {"", "secret\r"}}, .written = "new.sig",
       .expected = [](work &w) { return read_file(w / "ref.sig"); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work w;
    ASSERT_EQ(run({"-t", "key.sig", "--create-user", "s.bin", "--file", "in"}, "carol\nsecret\nsecret\n", w.path).status, 0);
    ASSERT_EQ(run({"--sig", "ref.sig"}, "secret\n", w.path).status, 0);
    auto r = run_job(c.args, w.path, c.steps, c.background);
    EXPECT_NE(r.shown.find("[stopped, "), std::string::npos) << r.shown;
    EXPECT_EQ(r.shown.find("secret"), std::string::npos) << r.shown;
    EXPECT_EQ(r.status, 0) << r.shown;
    EXPECT_TRUE(r.echo_after);
    const std::string expected = c.expected(w);
    EXPECT_TRUE(read_file(w / c.written).substr(0, expected.size()) == expected);
  }
}

}  // namespace
}  // namespace faults

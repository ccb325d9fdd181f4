// At a terminal the password and its repeat are read with echo off, and the
// login stays visible. The dialogue runs on a second thread with standard
// input on a pseudo-terminal and standard output on a pipe; this thread
// plays the user: it waits for each prompt, then for the echo state the
// prompt should have, then types.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "credentials/console.h"
#include "credentials/credentials.h"
#include "modestate/modestate.h"

namespace oskel_test {
namespace {

using oskel::credential_use;
using clock_type = std::chrono::steady_clock;

struct typed_step {
  std::string prompt;
  bool hidden;
  std::string text;
};

struct terminal_run {
  bool completed = false;  // every step was played before the time ran out
  int result = -1;
  oskel::credentials creds{};
  std::string out;       // standard output
  std::string shown;     // what the terminal echoed
  bool echo_after = false;
};

// Reads what `fd` has now, waiting at most `ms`.
void drain(int fd, std::string &into, int ms) {
  pollfd p{fd, POLLIN, 0};
  char buf[256];
  while (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    into.append(buf, static_cast<std::size_t>(n));
    ms = 0;
  }
}

bool echo_on(int fd) {
  termios t;
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

terminal_run play(credential_use use, const std::vector<typed_step> &steps) {
  terminal_run run;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) std::abort();

  // A fresh stdin stream on the terminal, and stdout into the pipe.
  if (std::freopen("/dev/null", "rb", stdin) == nullptr) std::abort();
  std::fflush(stdout);
  int saved_in = ::dup(STDIN_FILENO), saved_out = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDIN_FILENO);
  ::dup2(out_pipe[1], STDOUT_FILENO);
  ::close(out_pipe[1]);
  std::clearerr(stdin);

  std::thread dialogue([&] { run.result = oskel::obtain_credentials(use, run.creds); });

  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  std::size_t seen = 0;
  run.completed = true;
  for (const auto &step : steps) {
    while (run.out.find(step.prompt, seen) == std::string::npos && clock_type::now() < deadline)
      drain(out_pipe[0], run.out, 20);
    std::size_t at = run.out.find(step.prompt, seen);
    if (at == std::string::npos) {
      run.completed = false;
      break;
    }
    seen = at + step.prompt.size();
    while (echo_on(slave) == step.hidden && clock_type::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (echo_on(slave) == step.hidden) {
      run.completed = false;
      break;
    }
    drain(master, run.shown, 0);
    if (::write(master, step.text.data(), step.text.size()) < 0) std::abort();
  }
  if (!run.completed) {
    // Ends the dialogue's read with end of input.
    ::close(master);
    master = -1;
  }
  dialogue.join();

  std::fflush(stdout);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_in, STDIN_FILENO);
  ::close(saved_out);
  ::close(saved_in);
  drain(out_pipe[0], run.out, 0);
  ::close(out_pipe[0]);
  // Read while the master is still open: once it closes, the terminal hangs up.
  run.echo_after = echo_on(slave);
  if (master >= 0) {
    drain(master, run.shown, 50);
    ::close(master);
  }
  ::close(slave);
  return run;
}

class TerminalEntry : public credentials_test {
 protected:
  void SetUp() override {
    credentials_test::SetUp();
    __use_users(1);
  }
};

// The login shows as typed; the password (and its repeat) is hidden, and the
// hidden Enter is replaced by a newline on standard output.
TEST_F(TerminalEntry, PasswordsAreHiddenAndTheLoginShows) {
  struct row {
    const char *name;
    credential_use use;
    std::vector<typed_step> steps;
    std::string login, password;
    std::string out;
    std::string secret;  // a piece of the password the terminal must not show
  } rows[] = {
      {.name = "creation hides password and repeat", .use = credential_use::create,
       .steps = {{"Login: ", false, "alice\n"},
                 {"Password: ", true, "s3cr\xc3\xa9t\n"},
                 {"Repeat password: ", true, "s3cr\xc3\xa9t\n"}},
       .login = "alice", .password = "s3cr\xc3\xa9t", .out = "Login: Password: \nRepeat password: \n",
       .secret = "s3cr"},
      {.name = "reading hides password", .use = credential_use::read,
       .steps = {{"Login: ", false, "alice\n"}, {"Password: ", true, "s3cret\n"}}, .login = "alice\n",
       .password = "s3cret\n", .out = "Login: Password: \n", .secret = "s3cret"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    terminal_run r = play(row.use, row.steps);
    ASSERT_TRUE(r.completed) << "out: " << r.out;
    EXPECT_EQ(r.result, 0);
    EXPECT_STREQ(r.creds.login, row.login.c_str());
    EXPECT_STREQ(r.creds.password, row.password.c_str());
    EXPECT_EQ(r.out, row.out);
    EXPECT_NE(r.shown.find("alice"), std::string::npos);
    EXPECT_EQ(r.shown.find(row.secret), std::string::npos);
    EXPECT_TRUE(r.echo_after);
  }
}

// At a terminal one typed line is one answer: an answer longer than 31
// bytes is cut to them and the rest of its line is dropped, so the next
// prompt reads the next line typed. The reading dialogue ends a cut entry
// with a newline, as it ends a whole one, so both dialogues give the same
// text for the same typed line.
TEST_F(TerminalEntry, ALongLineIsCutAndItsRestDropped) {
  const std::string l40 = "0123456789abcdefghijklmnopqrstuvWXYZwxyz";  // 40 bytes
  const std::string l31 = l40.substr(0, 31);
  const std::string p32 = std::string(31, 'p') + "P";
  // Longer than the 4095 bytes a terminal keeps of one line.
  const std::string l5000 = std::string(4999, 'x') + "y";
  struct row {
    const char *name;
    credential_use use;
    std::vector<typed_step> steps;
    int result;
    std::string login, password;
  } rows[] = {
      {.name = "creation, 40-byte login", .use = credential_use::create,
       .steps = {{"Login: ", false, l40 + "\n"}, {"Password: ", true, "pw\n"}, {"Repeat password: ", true, "pw\n"}},
       .result = 0, .login = l31, .password = "pw"},
      {.name = "creation, 32-byte password typed twice", .use = credential_use::create,
       .steps = {{"Login: ", false, "a\n"}, {"Password: ", true, p32 + "\n"}, {"Repeat password: ", true, p32 + "\n"}},
       .result = 0, .login = "a", .password = p32.substr(0, 31)},
      {.name = "creation, login longer than the terminal's line", .use = credential_use::create,
       .steps = {{"Login: ", false, l5000 + "\n"}, {"Password: ", true, "pw\n"}, {"Repeat password: ", true, "pw\n"}},
       .result = 0, .login = l5000.substr(0, 31), .password = "pw"},
      {.name = "reading, 40-byte login", .use = credential_use::read,
       .steps = {{"Login: ", false, l40 + "\n"}, {"Password: ", true, "pw\n"}}, .result = 0, .login = l31 + "\n",
       .password = "pw\n"},
      {.name = "reading, 31-byte login is whole", .use = credential_use::read,
       .steps = {{"Login: ", false, l31 + "\n"}, {"Password: ", true, "pw\n"}}, .result = 0, .login = l31 + "\n",
       .password = "pw\n"},
      {.name = "reading, 32-byte password", .use = credential_use::read,
       .steps = {{"Login: ", false, "a\n"}, {"Password: ", true, p32 + "\n"}}, .result = 0, .login = "a\n",
       .password = p32.substr(0, 31) + "\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    terminal_run r = play(row.use, row.steps);
    ASSERT_TRUE(r.completed) << "out: " << r.out;
    EXPECT_EQ(r.result, row.result);
    EXPECT_EQ(std::string(r.creds.login), row.login);
    EXPECT_EQ(std::string(r.creds.password), row.password);
    EXPECT_TRUE(r.echo_after);
  }
}

}  // namespace
}  // namespace oskel_test

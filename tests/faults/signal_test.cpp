// Interrupted commands: every signal that ends a process by default and can
// be caught, in the middle of a stream or while a hidden entry waits at a
// terminal. The command ends by the signal, its target keeps its old bytes,
// no temporary file remains, and the terminal's echo is back on.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "faults/work.h"

namespace faults {
namespace {

// Set once an endless_fifo has sent all its bytes.
std::atomic<bool> fifo_drained{false};

// A FIFO that receives `bytes` as soon as a reader opens it and is then
// held open, so that the reader never sees its end, until destroyed.
struct endless_fifo {
  std::atomic<bool> stop{false};
  std::thread writer;
  endless_fifo(const std::string &path, std::string bytes) {
    ::signal(SIGPIPE, SIG_IGN);
    if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
    fifo_drained = false;
    writer = std::thread([this, path, bytes = std::move(bytes)] {
      int fd = -1;
      while (!stop && (fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      for (std::size_t sent = 0; sent < bytes.size() && !stop;) {
        ssize_t w = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (w <= 0) break;  // the reader is gone
        sent += static_cast<std::size_t>(w);
      }
      fifo_drained = true;
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::close(fd);
    });
  }
  ~endless_fifo() {
    stop = true;
    writer.join();
  }
};

// True once the FIFO has taken all its bytes but what its buffer holds: the
// command is well into its stream and waits for more.
bool streaming(const std::string &) { return fifo_drained; }

// The requests to stop first: under valgrind, where a run takes seconds,
// only those are sent. SIGPIPE is not among them: the runs start with it
// ignored, as this test program ignores it, and an ignored signal stays so.
const std::vector<int> every_signal = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1,   SIGALRM, SIGABRT,
                                       SIGUSR2, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
                                       SIGTRAP, SIGIO,   SIGPWR,  SIGSTKFLT, SIGSEGV, SIGBUS,  SIGILL,
                                       SIGFPE,  SIGRTMIN, SIGRTMAX};

// Whether this process can send `sig` at all: a child that blocks every
// signal is sent it. Under an emulator the highest real-time signals may
// have no signal of the host's to stand for them, and kill() refuses them.
bool can_send(int sig) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return true;
  const bool sent = ::kill(child, sig) == 0;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return sent;
}

// The signals to send; those this process cannot send are named in
// `unsent`, for the test to report.
std::vector<int> signals_to_send(std::string &unsent) {
  // Some signals end a process with a core dump; none is wanted here.
  struct rlimit none {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  if (under_valgrind()) return {every_signal.begin(), every_signal.begin() + 4};
  std::vector<int> sent;
  for (int sig : every_signal) {
    if (can_send(sig)) {
      sent.push_back(sig);
    } else {
      unsent += unsent.empty() ? "" : ", ";
      unsent += strsignal(sig);
    }
  }
  return sent;
}

// Why the signals in `unsent` were left out, once the others are checked.
std::string unsent_reason(const std::string &unsent) {
  return "not sent, as kill() refuses them here (an emulator without a host signal for them): " + unsent;
}

// How a program killed by `sig` ends: by the signal, except that a sanitizer
// reports a fault signal and then exits or aborts, as it is set to.
bool ended_by(int status, int sig) {
#if defined(__SANITIZE_ADDRESS__)
  if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE) return status == 1 || status == 128 + SIGABRT;
#endif
  return status == 128 + sig;
}

TEST(Interrupted, EncryptionOfAnEndlessInput) {
  std::string unsent;
  for (int sig : signals_to_send(unsent)) {
    SCOPED_TRACE(strsignal(sig));
    work w;
    write_file(w / "t.bin", previous);
    endless_fifo fifo(w / "fifo", random_bytes(1 << 20, 3));
    auto r = run_and_signal({"key.sig", "--create-user", "t.bin", "--file", "fifo"}, "", w.path, sig, streaming);
    EXPECT_TRUE(ended_by(r.status, sig)) << r.status;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(w / "t.bin"), previous);
    expect_no_temporary_files(w.path);
  }
  if (!unsent.empty()) GTEST_SKIP() << unsent_reason(unsent);
}

TEST(Interrupted, DecryptionOfAnEndlessUserFile) {
  std::string unsent;
  for (int sig : signals_to_send(unsent)) {
    SCOPED_TRACE(strsignal(sig));
    work w;
    write_file(w / "big", random_bytes(1 << 20, 4));
    ASSERT_EQ(run({"key.sig", "--create-user", "big.bin", "--file", "big"}, "", w.path).status, 0);
    write_file(w / "o", previous);
    endless_fifo fifo(w / "fifo", read_file(w / "big.bin").substr(0, 600 << 10));
    auto r = run_and_signal({"key.sig", "--user", "fifo", "--file", "o"}, "", w.path, sig, streaming);
    EXPECT_TRUE(ended_by(r.status, sig)) << r.status;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(w / "o"), previous);
    expect_no_temporary_files(w.path);
  }
  if (!unsent.empty()) GTEST_SKIP() << unsent_reason(unsent);
}

TEST(Interrupted, HiddenEntryAtATerminal) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<pty_step> steps;
    const char *target;
  } cases[] = {
      {.name = "signature key", .args = {"--sig", "new.sig"}, .steps = {{"Signature key: ", ""}}, .target = "new.sig"},
      {.name = "password of the creation dialogue", .args = {"-t", "key.sig", "--create-user", "t.bin", "--file", "in"},
       .steps = {{"Login: ", "carol\n"}, {"Password: ", ""}}, .target = "t.bin"},
      {.name = "repeat of the creation dialogue", .args = {"-t", "key.sig", "--create-user", "t.bin", "--file", "in"},
       .steps = {{"Login: ", "carol\n"}, {"Password: ", "secret\n"}, {"Repeat password: ", ""}}, .target = "t.bin"},
      {.name = "password of the reading dialogue", .args = {"-t", "key.sig", "--user", "u.bin", "--file", "o"},
       .steps = {{"Login: ", "carol\n"}, {"Password: ", ""}}, .target = "o"},
  };
  for (const auto &c : cases) {
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGABRT, SIGHUP, SIGALRM}) {
      SCOPED_TRACE(std::string(c.name) + ", " + strsignal(sig));
      work w;
      write_file(w / c.target, previous);
      auto r = run_pty_and_signal(c.args, c.steps, w.path, sig);
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_TRUE(r.echo_after);
      EXPECT_EQ(read_file(w / c.target), previous);
      expect_no_temporary_files(w.path);
    }
  }
}

}  // namespace
}  // namespace faults

#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace oskel_test {

namespace {
long kernel_read_number();
}  // namespace

bool under_valgrind() {
#ifdef RUNNING_ON_VALGRIND
  if (RUNNING_ON_VALGRIND != 0) return true;
#endif
  // Without valgrind's header: its preloaded part is in the environment.
  const char *preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

bool under_emulator() { return kernel_read_number() != SYS_read; }

const char *const stdin_not_closed_under_emulator =
    "under qemu-user through binfmt_misc a program started with descriptor 0 closed finds its own file "
    "open there (the emulator takes the kernel's descriptor 0 of it for none and never closes it)";

std::function<void()> before_exec;

namespace {

constexpr int timeout_ms = 20000;

std::vector<char *> make_argv(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(OSKEL_BINARY));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int decode_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

[[noreturn]] void exec_child(const std::vector<std::string> &args, const std::string &cwd) {
  if (before_exec) before_exec();
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  auto argv = make_argv(args);
  ::execv(OSKEL_BINARY, argv.data());
  ::_exit(127);
}

// Feeds `input` to `in_fd` (closing it after) while draining out_fd and
// err_fd, until both outputs end.
void pump(int in_fd, const std::string &input, int out_fd, int err_fd, run_result &r) {
  std::size_t sent = 0;
  if (in_fd >= 0 && input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out_fd >= 0) { fds[n] = {out_fd, POLLIN, 0}; i_out = n++; }
    if (err_fd >= 0) { fds[n] = {err_fd, POLLIN, 0}; i_err = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; i_in = n++; }
    int p = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (p < 0 && errno == EINTR) continue;
    if (p <= 0) break;  // a hang: give up, the caller sees the status
    if (i_in >= 0 && fds[i_in].revents != 0) {
      ssize_t w = ::write(in_fd, input.data() + sent, std::min<std::size_t>(input.size() - sent, 65536));
      if (w > 0) sent += static_cast<std::size_t>(w);
      if (w < 0 || sent == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    for (auto [idx, fdp, dst] : {std::tuple{i_out, &out_fd, &r.out}, std::tuple{i_err, &err_fd, &r.err}}) {
      if (idx < 0 || fds[idx].revents == 0) continue;
      ssize_t got = ::read(*fdp, buf, sizeof buf);
      if (got > 0) {
        dst->append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(*fdp);
        *fdp = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
}

// The processes of the tree under `pid`, `pid` first; empty where the
// kernel does not list a process's children.
std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    std::string path = "/proc/" + std::to_string(tree[i]) + "/task/" + std::to_string(tree[i]) + "/children";
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
      if (i == 0) return {};
      continue;  // ended meanwhile
    }
    long child;
    while (std::fscanf(f, "%ld", &child) == 1) tree.push_back(static_cast<pid_t>(child));
    std::fclose(f);
  }
  return tree;
}

enum class reading { yes, no, unknown };

// The number /proc/<pid>/syscall shows while a process waits in read(): the
// kernel's number for the call, which is this program's SYS_read where the
// kernel runs its calls as they are, and the host's own where an emulator
// carries them out with the calls of the machine it runs on. Found once, by
// watching a thread of this process wait in read() on a pipe; SYS_read
// where the kernel does not show it.
long kernel_read_number() {
  static const long number = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return long{SYS_read};
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
      tid = ::gettid();
      char b;
      [[maybe_unused]] ssize_t got = ::read(fds[0], &b, 1);
    });
    long seen = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen < 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (tid == 0) continue;
      const std::string path =
          "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(tid.load()) + "/syscall";
      FILE *f = std::fopen(path.c_str(), "re");
      if (f == nullptr) break;
      long nr = -1;
      unsigned long fd = 0;
      const int got = std::fscanf(f, "%ld %lx", &nr, &fd);
      std::fclose(f);
      if (got == EOF) break;  // not readable here
      if (got == 2 && fd == static_cast<unsigned long>(fds[0])) seen = nr;
    }
    [[maybe_unused]] ssize_t put = ::write(fds[1], "x", 1);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return seen >= 0 ? seen : long{SYS_read};
  }();
  return number;
}

// Whether a process of the tree under `pid` waits in read() on its standard
// input: a terminal dialogue waiting for its answer. /proc/<pid>/syscall
// holds "running", or the kernel's number and the arguments of the call a
// process waits in. `unknown` where the kernel does not tell.
reading waits_for_input(pid_t pid) {
  bool known = false;
  for (pid_t p : process_tree(pid)) {
    FILE *f = std::fopen(("/proc/" + std::to_string(p) + "/syscall").c_str(), "re");
    if (f == nullptr) continue;
    long nr = -1;
    unsigned long fd = 1;
    int got = std::fscanf(f, "%ld %lx", &nr, &fd);
    std::fclose(f);
    if (got == EOF) continue;  // not readable here
    known = true;
    if (got == 2 && nr == kernel_read_number() && fd == 0) return reading::yes;
  }
  return known ? reading::no : reading::unknown;
}

// After a prompt has shown, waits until the program is ready for its answer:
// its echo is off (a hidden entry), or it waits in read() (any entry). Typed
// earlier, an answer to a hidden prompt would be echoed by the terminal
// before the program switches echo off. Where the kernel does not show what
// a process waits in, a fixed pause stands in. Gives up at `deadline` or
// when the program has ended.
void wait_until_ready_for_answer(pid_t pid, int master, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    struct termios t;
    if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) return;
    reading r = waits_for_input(pid);
    if (r == reading::yes) return;
    if (r == reading::unknown) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

run_result run_pipes(const std::vector<std::string> &args, const std::string *input, const std::string &cwd,
                     int sig = 0, bool (*ready)(const std::string &) = nullptr, int closed = -1) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1}, out[2], err[2];
  if (input != nullptr && ::pipe2(in, O_CLOEXEC) != 0) std::abort();
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (input != nullptr) ::dup2(in[0], 0); else ::close(0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (closed >= 0) ::close(closed);
    exec_child(args, cwd);
  }
  if (input != nullptr) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  run_result r;
  if (sig != 0) {
    // Keep the input flowing from a thread while waiting for the moment to signal.
    std::thread feeder([&] { pump(in[1], *input, out[0], err[0], r); });
    auto start = std::chrono::steady_clock::now();
    while (!ready(cwd) && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A signal that cannot be sent would leave the program running for
    // ever: it is ended instead, and the status then tells.
    if (::kill(pid, sig) != 0) ::kill(pid, SIGKILL);
    feeder.join();
  } else {
    pump(input != nullptr ? in[1] : -1, input != nullptr ? *input : std::string(), out[0], err[0], r);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = decode_status(wstatus);
  return r;
}

}  // namespace

run_result run(const std::vector<std::string> &args, const std::string &input, const std::string &cwd) {
  return run_pipes(args, &input, cwd);
}

run_result run_without_stdin(const std::vector<std::string> &args, const std::string &cwd) {
  return run_pipes(args, nullptr, cwd);
}

run_result run_with_closed(int fd, const std::vector<std::string> &args, const std::string &input,
                           const std::string &cwd) {
  if (fd == 0) return run_pipes(args, nullptr, cwd);
  return run_pipes(args, &input, cwd, 0, nullptr, fd);
}

run_result run_and_signal(const std::vector<std::string> &args, const std::string &input, const std::string &cwd,
                          int sig, bool (*ready)(const std::string &cwd)) {
  return run_pipes(args, &input, cwd, sig, ready);
}

run_result run_pty(const std::vector<std::string> &args, const std::vector<pty_step> &steps,
                   const std::string &cwd) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) std::abort();
  if (pid == 0) exec_child(args, cwd);

  run_result r;
  std::size_t matched = 0;  // output before this offset belongs to earlier steps
  std::size_t step = 0;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    while (step < steps.size()) {
      auto at = r.out.find(steps[step].expect, matched);
      if (at == std::string::npos) break;
      matched = at + steps[step].expect.size();
      const std::string &s = steps[step].send;
      if (!s.empty()) wait_until_ready_for_answer(pid, master, deadline);
      if (steps[step].pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(steps[step].pause_ms));
      if (!s.empty() && ::write(master, s.data(), s.size()) < 0) break;
      ++step;
    }
    pollfd p{master, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::read(master, buf, sizeof buf);
    if (got <= 0) break;  // EIO once the child has closed the terminal
    r.out.append(buf, static_cast<std::size_t>(got));
  }
  // Read the terminal's state before the program's side of it goes away.
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  }
  struct termios t;
  if (::tcgetattr(master, &t) == 0) r.echo_after = (t.c_lflag & ECHO) != 0;
  ::close(master);
  r.status = decode_status(wstatus);
  return r;
}

run_result run_pty_and_signal(const std::vector<std::string> &args, const std::vector<pty_step> &steps,
                              const std::string &cwd, int sig) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) std::abort();
  if (pid == 0) exec_child(args, cwd);

  run_result r;
  std::size_t matched = 0;
  std::size_t step = 0;
  bool signalled = false;
  char buf[4096];
  // Generous: under valgrind on a busy machine the program starts slowly, and
  // the limit only matters when something is wrong.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(6 * timeout_ms);
  for (;;) {
    while (step < steps.size()) {
      auto at = r.out.find(steps[step].expect, matched);
      if (at == std::string::npos) break;
      matched = at + steps[step].expect.size();
      const std::string &s = steps[step].send;
      if (!s.empty()) wait_until_ready_for_answer(pid, master, deadline);
      if (!s.empty() && ::write(master, s.data(), s.size()) < 0) break;
      ++step;
    }
    if (step == steps.size() && !signalled) {
      // The last prompt is out; the program switches echo off right after it.
      struct termios t;
      if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) {
        ::kill(pid, sig);
        signalled = true;
      }
    }
    pollfd p{master, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    int n = ::poll(&p, 1, step == steps.size() && !signalled ? std::min(left, 5) : left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    ssize_t got = ::read(master, buf, sizeof buf);
    if (got <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(got));
  }
  // Once signalled the program is on its way out: wait for it, within the
  // same time limit.
  int wstatus = 0;
  bool killed = false;
  pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
  while (done == 0 && signalled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    done = ::waitpid(pid, &wstatus, WNOHANG);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
    killed = true;
  }
  struct termios t;
  if (::tcgetattr(master, &t) == 0) r.echo_after = (t.c_lflag & ECHO) != 0;
  ::close(master);
  r.status = signalled && !killed ? decode_status(wstatus) : -1;
  return r;
}

}  // namespace oskel_test

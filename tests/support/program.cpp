#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace oskel_test {

namespace {
struct call_numbers;
const call_numbers &kernel_call_numbers();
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

// A call /proc/<tid>/syscall shows a thread waiting in: the kernel's number
// and its first two arguments.
struct waiting_call {
  long nr = -1;
  unsigned long long arg0 = 0, arg1 = 0;  // the host's, 64-bit under a 32-bit emulated program
};

// What the thread `tid` of process `pid` waits in; nr stays -1 while it
// runs or where the kernel does not tell (`known` false then).
waiting_call waits_in(pid_t pid, pid_t tid, bool &known) {
  waiting_call w;
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
  FILE *f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return w;
  const int got = std::fscanf(f, "%ld %llx %llx", &w.nr, &w.arg0, &w.arg1);
  std::fclose(f);
  if (got == EOF) return w;  // not readable here
  known = true;
  if (got != 3) w.nr = -1;
  return w;
}

// The pollfd a thread of `pid` waits on in poll(), read from its memory
// through /proc/<pid>/mem at the address the kernel shows. An emulator
// passes the offset of a pread on to the kernel as it is, so the host's
// address of the array it polls reads right there too, where
// process_vm_readv would take it for an address of the emulated machine.
// The host's array is in the host's byte order: `swapped` turns its fields
// round where that is not this program's.
bool polled(pid_t pid, const waiting_call &w, pollfd &p, bool swapped) {
  if (w.arg1 != 1) return false;
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  const ssize_t got = ::pread(mem, &p, sizeof p, static_cast<off_t>(w.arg0));
  ::close(mem);
  if (swapped) {
    p.fd = static_cast<int>(__builtin_bswap32(static_cast<std::uint32_t>(p.fd)));
    p.events = static_cast<short>(__builtin_bswap16(static_cast<std::uint16_t>(p.events)));
  }
  return got == static_cast<ssize_t>(sizeof p);
}

// The numbers /proc/<tid>/syscall shows while a thread waits in read() and
// in poll(): the kernel's numbers for the calls, which are this program's
// where the kernel runs its calls as they are, and the host's own where an
// emulator carries them out with the calls of the machine it runs on.
// Found once, by watching a thread of this process wait in each on a pipe;
// SYS_read and SYS_poll (or ppoll) where the kernel does not show it.
struct call_numbers {
  long read, poll;
  bool swapped;  // the pollfd the kernel sees is in the other byte order
};

const call_numbers &kernel_call_numbers() {
  static const call_numbers numbers = [] {
#ifdef SYS_poll
    call_numbers n{SYS_read, SYS_poll, false};
#else
    call_numbers n{SYS_read, SYS_ppoll, false};
#endif
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return n;
    for (bool by_poll : {false, true}) {
      std::atomic<pid_t> tid{0};
      std::thread waiter([&] {
        tid = ::gettid();
        char b;
        pollfd p{fds[0], POLLIN, 0};
        if (by_poll) {
          [[maybe_unused]] int ready = ::poll(&p, 1, 5000);
        }
        [[maybe_unused]] ssize_t got = ::read(fds[0], &b, 1);
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (bool seen = false; !seen && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (tid == 0) continue;
        bool known = false;
        const waiting_call w = waits_in(::getpid(), tid.load(), known);
        if (!known) break;
        pollfd p{};
        if (!by_poll && w.nr >= 0 && w.arg0 == static_cast<unsigned long long>(fds[0])) {
          n.read = w.nr;
          seen = true;
        } else if (by_poll && w.nr >= 0 && polled(::getpid(), w, p, false) &&
                   (p.fd == fds[0] || static_cast<std::uint32_t>(p.fd) ==
                                          __builtin_bswap32(static_cast<std::uint32_t>(fds[0])))) {
          n.poll = w.nr;
          n.swapped = p.fd != fds[0];
          seen = true;
        }
      }
      [[maybe_unused]] ssize_t put = ::write(fds[1], "x", 1);
      waiter.join();  // the waiter reads the byte itself
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return n;
  }();
  return numbers;
}

long kernel_read_number() { return kernel_call_numbers().read; }

// Whether a thread of a process of the tree under `pid` waits for its
// standard input: in read() on it, or in poll() on it alone, as a terminal
// dialogue waits for its answer. `unknown` where the kernel does not tell.
reading waits_for_input(pid_t pid) {
  bool known = false;
  const call_numbers &n = kernel_call_numbers();
  for (pid_t p : process_tree(pid)) {
    DIR *tasks = ::opendir(("/proc/" + std::to_string(p) + "/task").c_str());
    if (tasks == nullptr) continue;
    while (const dirent *e = ::readdir(tasks)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const waiting_call w = waits_in(p, static_cast<pid_t>(std::atol(e->d_name)), known);
      pollfd polled_fd{-1, 0, 0};
      if ((w.nr == n.read && w.arg0 == 0) ||
          (w.nr == n.poll && polled(p, w, polled_fd, n.swapped) && polled_fd.fd == 0 && (polled_fd.events & POLLIN) != 0)) {
        ::closedir(tasks);
        return reading::yes;
      }
    }
    ::closedir(tasks);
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
  if (ready != nullptr) {
    // Keep the input flowing from a thread while waiting for the moment to signal.
    std::thread feeder([&] { pump(in[1], *input, out[0], err[0], r); });
    auto start = std::chrono::steady_clock::now();
    while (!ready(cwd) && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A signal that cannot be sent would leave the program running for
    // ever: it is ended instead, and the status then tells.
    if (sig != 0 && ::kill(pid, sig) != 0) ::kill(pid, SIGKILL);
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

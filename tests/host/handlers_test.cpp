// A host's own signal handlers stay the host's while a command runs. A
// signal the host handles is handed to its handler, with the signature,
// mask and flags the host gave it; when that returns, the command goes on:
// its temporary file is still there and still its own, and the entry is
// still hidden. Only the requests to end the process give the terminal back
// while the host's handler runs, and a handler that calls exit() finds the
// temporary file removed and the terminal restored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "support/files.h"
#include "support/program.h"
#include "sysio/terminal.h"
#include "output/output.h"
#include "sysio/signals.h"

extern "C" int oskel_test_refuse_tmpfile;

namespace oskel_test {
namespace {

// What the host's handler saw, and what the command found after it.
struct seen {
  int calls = 0;
  int right_info = 0;     // an SA_SIGINFO handler got the signal's siginfo
  int self_blocked = 0;   // the signal was blocked while its handler ran
  int mask_blocked = 0;   // the handler's sa_mask (SIGUSR2) was blocked
  int echo_during = -1;   // the terminal's echo while the handler ran
  int named = 0;          // the output took a named temporary file
  int echo_after = -1;    // echo when the handler had returned
  int temp_kept = 0;      // the temporary file was still there
  int committed = 0;      // and the output was completed
  int reset_after = 0;    // the disposition after the command is SIG_DFL
};

seen got;  // in the child
bool exit_in_handler;

bool echo_on() {
  termios t;
  return ::tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

void note(int sig) {
  ++got.calls;
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  got.self_blocked = sigismember(&now, sig);
  got.mask_blocked = sigismember(&now, SIGUSR2);
  got.echo_during = echo_on();
  if (exit_in_handler) std::exit(7);
}
void plain_handler(int sig) { note(sig); }
void info_handler(int sig, siginfo_t *info, void *context) {
  got.right_info = info != nullptr && info->si_signo == sig && info->si_code == SI_TKILL && context != nullptr;
  note(sig);
}

struct row {
  const char *name;
  int sig;
  unsigned flags;  // of the host's action
  bool exits;
  // Expected, where the handler returns:
  bool echo_during;
  bool reset_after;
};

const row rows[] = {
    {.name = "a timer tick", .sig = SIGALRM, .flags = 0, .exits = false, .echo_during = false, .reset_after = false},
    {.name = "a timer tick, SA_SIGINFO", .sig = SIGALRM, .flags = SA_SIGINFO, .exits = false, .echo_during = false,
     .reset_after = false},
    {.name = "SIGUSR1, SA_NODEFER", .sig = SIGUSR1, .flags = SA_NODEFER, .exits = false, .echo_during = false,
     .reset_after = false},
    {.name = "SIGUSR1, SA_RESETHAND", .sig = SIGUSR1, .flags = SA_RESETHAND, .exits = false, .echo_during = false,
     .reset_after = true},
    {.name = "SIGTERM, a request to end", .sig = SIGTERM, .flags = 0, .exits = false, .echo_during = true,
     .reset_after = false},
    {.name = "SIGINT, a handler that calls exit()", .sig = SIGINT, .flags = 0, .exits = true, .echo_during = true,
     .reset_after = false},
    // The entry stays hidden while a tick's handler runs; exit() still
    // gives the terminal back.
    {.name = "a timer tick whose handler calls exit()", .sig = SIGALRM, .flags = 0, .exits = true, .echo_during = false,
     .reset_after = false},
};

// Runs the case in a child on a pseudo-terminal: the host's action is set,
// a command's guard, output (a named temporary file) and hidden entry are
// in place, and the signal is raised once. Returns what the child reported
// and its exit status; `echo_end` is the terminal's echo after the child.
seen run_case(const row &r, const std::string &target, int &status, bool &echo_end) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
  int report[2];
  if (::pipe(report) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::close(report[0]);
    ::dup2(slave, STDIN_FILENO);
    // The newline after the hidden entry goes nowhere.
    if (int null = ::open("/dev/null", O_WRONLY); null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(2);
    exit_in_handler = r.exits;
    struct sigaction host {};
    if (r.flags & SA_SIGINFO)
      host.sa_sigaction = info_handler;
    else
      host.sa_handler = plain_handler;
    host.sa_flags = static_cast<int>(r.flags);
    sigemptyset(&host.sa_mask);
    sigaddset(&host.sa_mask, SIGUSR2);
    ::sigaction(r.sig, &host, nullptr);
    oskel_test_refuse_tmpfile = 1;
    {
      oskel::signal_guard guard;
      oskel::out_file out;
      if (oskel::out_open(out, target.c_str()) != 0) ::_exit(3);
      got.named = out.temp[0] != '\0';
      {
        oskel::hidden_entry hidden;
        if (!hidden.active) ::_exit(4);
        ::raise(r.sig);
        got.echo_after = echo_on();
      }
      struct stat st;
      got.temp_kept = got.named && ::fstatat(out.dir, out.temp, &st, AT_SYMLINK_NOFOLLOW) == 0;
      got.committed = oskel::out_write(out, "new", 3) == 0 && oskel::out_commit(out) == 0;
    }
    struct sigaction after;
    ::sigaction(r.sig, nullptr, &after);
    got.reset_after = after.sa_handler == SIG_DFL;
    if (::write(report[1], &got, sizeof got) != static_cast<ssize_t>(sizeof got)) ::_exit(5);
    ::_exit(0);
  }
  ::close(slave);
  ::close(report[1]);
  seen s;
  if (::read(report[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s = seen{};
  ::close(report[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  termios t;
  echo_end = ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
  ::close(master);
  return s;
}

TEST(HostHandlers, AreCalledAndTheCommandGoesOn) {
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir dir;
    write_file(dir / "t", "old bytes", 0644);
    int status = -1;
    bool echo_end = false;
    seen s = run_case(r, dir / "t", status, echo_end);
    EXPECT_TRUE(echo_end);
    if (r.exits) {
      // exit() in the handler: the terminal and the directory are as before.
      EXPECT_EQ(status, 7);
      EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"t"});
      EXPECT_EQ(read_file(dir / "t"), "old bytes");
      continue;
    }
    ASSERT_EQ(status, 0);
    EXPECT_EQ(s.calls, 1);
    if (r.flags & SA_SIGINFO) {
      EXPECT_TRUE(s.right_info);
    }
    EXPECT_EQ(s.self_blocked, (r.flags & SA_NODEFER) ? 0 : 1);
    EXPECT_EQ(s.mask_blocked, 1);
    EXPECT_EQ(s.echo_during, r.echo_during ? 1 : 0);
    EXPECT_EQ(s.echo_after, 0) << "the entry is hidden again";
    EXPECT_TRUE(s.named);
    EXPECT_TRUE(s.temp_kept);
    EXPECT_TRUE(s.committed);
    EXPECT_EQ(s.reset_after, r.reset_after ? 1 : 0);
    EXPECT_EQ(read_file(dir / "t"), "new");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"t"});
  }
}

// Runs the host `host` instead of the program, with `args` as its
// arguments, through pipes.
run_result run_host(const char *host, std::vector<std::string> args, const std::string &cwd) {
  before_exec = [host, &args, &cwd] {
    std::vector<char *> argv{const_cast<char *>(host)};
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::chdir(cwd.c_str()) == 0) ::execv(host, argv.data());
    ::_exit(127);
  };
  run_result r = run({}, "", cwd);
  before_exec = nullptr;
  return r;
}

// Runs the host `host` instead of the program at a terminal, with the same
// arguments.
run_result run_host_pty(const char *host, std::vector<std::string> args, const std::vector<pty_step> &steps,
                        const std::string &cwd) {
  before_exec = [host, &args, &cwd] {
    // Under valgrind every signal costs so much that ticks as fast as the
    // default would leave the host no time between them.
    if (under_valgrind()) ::setenv("OSKEL_TICK_USEC", "20000", 1);
    std::vector<char *> argv{const_cast<char *>(host)};
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::chdir(cwd.c_str()) == 0) ::execv(host, argv.data());
    ::_exit(127);
  };
  run_result r = run_pty({}, steps, cwd);
  before_exec = nullptr;
  return r;
}

run_result run_tick_host_pty(std::vector<std::string> args, const std::vector<pty_step> &steps,
                             const std::string &cwd) {
  return run_host_pty(OSKEL_TICK_HOST, std::move(args), steps, cwd);
}

// A host ticking every half millisecond runs both dialogues at a terminal:
// the passwords stay hidden throughout and the answers are right. Each
// password is typed many ticks after the dialogue waits for it, so that
// ticks come inside the command however fast the machine runs the rest,
// and however late a loaded machine gives the host's thread a processor.
TEST(HostHandlers, ATickingHostRunsTheDialogues) {
  temp_dir w;
  write_file(w / "key.sig", fixture("user/key.sig"));
  write_file(w / "in", "terminal data");
  const std::string cwd = w.path;
  const int pause = under_valgrind() ? 100 : 50;
  auto enc = run_tick_host_pty({"-t", "key.sig", "--create-user", "u.bin", "--file", "in"},
                               {{"Login: ", "carol\n"}, {"Password: ", "hunter22\n", pause},
                                {"Repeat password: ", "hunter22\n"}},
                               cwd);
  EXPECT_EQ(enc.status, 0) << enc.out;
  EXPECT_EQ(enc.out, "Login: carol\r\nPassword: \r\nRepeat password: \r\n[ticks inside: yes]\r\n");
  EXPECT_TRUE(enc.echo_after);
  EXPECT_EQ(read_file(w / "u.bin").substr(0, 15), "carol\nhunter22\n");

  auto dec = run_tick_host_pty({"-t", "key.sig", "--user", "u.bin", "--file", "out"},
                               {{"Login: ", "carol\n"}, {"Password: ", "hunter22\n", pause}}, cwd);
  EXPECT_EQ(dec.status, 0) << dec.out;
  EXPECT_EQ(dec.out, "Login: carol\r\nPassword: \r\n[ticks inside: yes]\r\n");
  EXPECT_TRUE(dec.echo_after);
  EXPECT_EQ(read_file(w / "out"), "terminal data");
}

// A host that recovers from processor faults in another thread, every
// 20 ms, runs the typed creation dialogue: each fault goes straight to the
// host's handler, the entry stays hidden throughout (each password is typed
// a few faults after the dialogue waits for it) and the file is right.
TEST(HostHandlers, AHostThatRecoversFromFaultsKeepsTheEntryHidden) {
  if (under_valgrind())
    GTEST_SKIP() << "valgrind takes the host's deliberate faults on its protected page for errors";
  temp_dir w;
  write_file(w / "key.sig", fixture("user/key.sig"));
  write_file(w / "in", "terminal data");
  const int pause = under_valgrind() ? 400 : 100;
  auto r = run_host_pty(OSKEL_FAULT_HOST, {"-t", "key.sig", "--create-user", "u.bin", "--file", "in"},
                        {{"Login: ", "carol\n"}, {"Password: ", "hunter22\n", pause},
                         {"Repeat password: ", "hunter22\n", pause}},
                        w.path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Login: carol\r\nPassword: \r\nRepeat password: \r\n[faults inside: yes]\r\n");
  EXPECT_TRUE(r.echo_after);
  EXPECT_EQ(read_file(w / "u.bin").substr(0, 15), "carol\nhunter22\n");
}

// A host that jumps out of a call from its SIGALRM handler, at another
// moment of the call each run, and then calls again: on a memory file
// system and on ext4 the next call's bytes are right and the process has
// the threads, descriptors, dispositions, mask and files it had before.
TEST(HostHandlers, AHostThatJumpsOutOfCallsIsNotHarmed) {
  const char *tmp = std::getenv("TMPDIR");
  const struct {
    const char *name, *base;
    long magic;
  } places[] = {{"tmpfs", "/dev/shm", TMPFS_MAGIC}, {"ext4", tmp != nullptr ? tmp : "/tmp", EXT4_SUPER_MAGIC}};
  // Under valgrind or an emulator each run takes many times as long: the
  // output is read for a limited time only.
  const bool slow = under_valgrind() || under_emulator();
  const std::string mib = slow ? "2" : "64", runs = slow ? "3" : "12";
  int tried = 0;
  for (const auto &place : places) {
    struct statfs fs;
    if (::statfs(place.base, &fs) != 0 || fs.f_type != place.magic) {
      std::printf("%s is not on %s: not tried there\n", place.base, place.name);
      continue;
    }
    SCOPED_TRACE(place.name);
    ++tried;
    temp_dir w(place.base);
    run_result r = run_host(OSKEL_JUMP_HOST, {w.path, mib, runs}, w.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("runs " + runs + ", jumped "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("jumped 0,"), std::string::npos) << "no run jumped out of a call: " << r.out;
  }
  if (tried == 0) GTEST_SKIP() << "neither /dev/shm is on tmpfs nor the temporary directory on ext4";
}

// A host with threads and handlers of its own, each case in a process of
// its own (thread_host.c says what each one does): the host's handlers run
// on the host's thread with their own siginfo, a jump from any of them and
// a time limit aimed at the thread leave nothing behind, whatever the
// depth and the thread of the next call; a fork and a cancel during a call
// leave the module usable; a time limit on a call that waits to open a
// FIFO nobody opens lets the next call, and an exit(), go on; and with
// proc mounted elsewhere only the caller's descriptors are files.
TEST(HostHandlers, AHostWithThreadsAndHandlersOfItsOwnIsNotHarmed) {
  const std::vector<std::vector<std::string>> cases = {
      {"handler", "CHLD"}, {"handler", "WINCH"}, {"handler", "URG"}, {"handler", "TSTP"},
      {"jump", "CHLD"},    {"jump", "WINCH"},    {"jump", "URG"},    {"jump", "TSTP"},
      {"deeper"},          {"thread"},           {"watchdog", "kill"}, {"watchdog", "timer"},
      {"fork"},            {"cancel"},           {"proc"},
      {"unopened", "file"}, {"unopened", "user"}, {"unopened", "target"}, {"unopened", "removed"},
      {"unopened", "noproc"}, {"unopened", "exit"},
  };
  // Long enough for a slow machine: a case that has not ended by then hangs.
  const std::string limit = under_valgrind() || under_emulator() ? "600" : "60";
  for (const auto &c : cases) {
    std::string name;
    for (const auto &word : c) name += word + " ";
    SCOPED_TRACE(name);
    temp_dir w;
    std::vector<std::string> args{w.path, limit};
    args.insert(args.end(), c.begin(), c.end());
    run_result r = run_host(OSKEL_THREAD_HOST, std::move(args), w.path);
    if (r.out.find("[test skipped]") != std::string::npos) {
      std::printf("%s: %s", name.c_str(), r.out.c_str());
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ok\n"), std::string::npos) << r.out;
  }
}

// The same host encrypts and decrypts 16 MiB with named temporary files
// while it ticks: both commands succeed and the copy is exact.
TEST(HostHandlers, ATickingHostRunsLongCommands) {
  temp_dir w;
  auto r = run_tick_host_pty({"--long", w.path}, {}, w.path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "[ticks inside: yes]\r\n");
  for (const auto &name : list_dir(w.path)) EXPECT_NE(name[0], '.') << "left: " << name;
}

}  // namespace
}  // namespace oskel_test

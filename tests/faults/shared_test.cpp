// Another local user against a command of root's whose target lies in a
// shared, sticky directory (as /tmp is), with the kernel's protections of
// such directories on (fs.protected_symlinks and fs.protected_regular, and
// fs.protected_fifos where the kernel has it): a link, a file or a FIFO
// planted at the target's name, or a link flipped there
// while root runs the command again and again, never redirects the output
// to another file, and never lets the other user read it. The tests run as
// root, which they need to set the two protections (and put them back) and
// to act as the other user.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "faults/work.h"

namespace faults {
namespace {

constexpr uid_t other_uid = 4322;

// Sets a kernel setting under /proc/sys for the life of the object, and puts
// the old value back after.
struct kernel_setting {
  std::string path, old;
  bool set = false;
  kernel_setting(const std::string &name, const std::string &value) : path("/proc/sys/" + name) {
    std::ifstream in(path);
    if (!std::getline(in, old)) return;
    std::ofstream out(path);
    set = static_cast<bool>(out << value << "\n" << std::flush);
  }
  ~kernel_setting() {
    if (!set) return;
    std::ofstream out(path);
    out << old << "\n" << std::flush;
  }
};

// The shared directory `s` (sticky and writable by everyone, root's), and a
// directory of root's alone, `root`, with a file nobody else may touch.
struct shared_work : work {
  suite_lock lock{kernel_settings, true};
  kernel_setting symlinks{"fs/protected_symlinks", "1"};
  kernel_setting regular{"fs/protected_regular", "1"};
  kernel_setting fifos{"fs/protected_fifos", "1"};
  std::string secret = "root's own bytes";
  shared_work() {
    ::chmod(path.c_str(), 0755);
    ::mkdir((*this / "s").c_str(), 0700);
    ::chmod((*this / "s").c_str(), 01777);
    ::mkdir((*this / "root").c_str(), 0700);
    write_file(*this / "root/secret", secret, 0600);
  }
  bool ready() const { return symlinks.set && regular.set; }
};

#define SKIP_WITHOUT_PROTECTIONS(w)                                                                       \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set fs.protected_symlinks and fs.protected_regular"; \
  if (!(w).ready()) GTEST_SKIP() << "cannot set fs.protected_symlinks and fs.protected_regular here"

// Does `what` as the other user, in a child process. Returns its status.
int as_other(void (*what)(const shared_work &w), const shared_work &w) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(other_uid) != 0 || ::setuid(other_uid) != 0) ::_exit(126);
    what(w);
    ::_exit(0);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

const struct command {
  const char *name;
  std::vector<std::string> args;  // "@" stands for the target
  std::string (*expected)(const work &w);
} commands[] = {
    {.name = "encryption", .args = {"key.sig", "--create-user", "@", "--file", "in"},
     .expected = [](const work &w) { return read_file(w / "u.bin"); }},
    {.name = "decryption", .args = {"key.sig", "--user", "u.bin", "--file", "@"},
     .expected = [](const work &w) { return w.plain; }},
};

TEST(SharedDirectory, WhatAnotherUserPlantsIsRefused) {
  struct Case {
    const char *name;
    void (*plant)(const shared_work &w);  // run as the other user
    bool refused;
    const char *written;  // the file that gets the result, when not refused
    bool fifo = false;    // needs fs.protected_fifos
  } cases[] = {
      {.name = "a file of 0666 at the name",
       .plant = [](const shared_work &w) {
         write_file(w / "s/out", previous, 0666);
         ::chmod((w / "s/out").c_str(), 0666);
       },
       .refused = true, .written = nullptr},
      {.name = "a link to root's own file",
       .plant = [](const shared_work &w) {
         if (::symlink((w / "root/secret").c_str(), (w / "s/out").c_str()) != 0) ::_exit(1);
       },
       .refused = true, .written = nullptr},
      {.name = "a link to a new name in root's directory",
       .plant = [](const shared_work &w) {
         if (::symlink((w / "root/new").c_str(), (w / "s/out").c_str()) != 0) ::_exit(1);
       },
       .refused = true, .written = nullptr},
      {.name = "a link of root's own, to root's file", .plant = nullptr, .refused = false, .written = "root/secret"},
      {.name = "a FIFO the other user reads",
       .plant = [](const shared_work &w) {
         if (::mkfifo((w / "s/out").c_str(), 0622) != 0) ::_exit(1);
       },
       .refused = true, .written = nullptr, .fifo = true},
  };
  for (const auto &cmd : commands) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + cmd.name);
      shared_work w;
      SKIP_WITHOUT_PROTECTIONS(w);
      if (c.fifo && !w.fifos.set) {
        std::cerr << "cannot set fs.protected_fifos here: " << c.name << " not run\n";
        continue;
      }
      if (c.plant) {
        ASSERT_EQ(as_other(c.plant, w), 0);
      } else {
        ASSERT_EQ(::symlink((w / "root/secret").c_str(), (w / "s/out").c_str()), 0);
      }
      struct stat before {};
      ::lstat((w / "s/out").c_str(), &before);
      // Stands for the other user's reader, so that an open for writing
      // never waits.
      const int reader = c.fifo ? ::open((w / "s/out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      std::vector<std::string> args = cmd.args;
      for (auto &a : args)
        if (a == "@") a = w / "s/out";
      auto r = run(args, "", w.path);
      if (reader >= 0) {
        char byte;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO got the result";
        ::close(reader);
      }
      EXPECT_EQ(r.out, c.refused ? file_read : "");
      EXPECT_EQ(r.status, c.refused ? 1 : 0);
      EXPECT_EQ(read_file(w / "root/secret"), c.written ? cmd.expected(w) : w.secret);
      EXPECT_EQ(list_dir(w / "root"), std::vector<std::string>{"secret"});
      EXPECT_EQ(list_dir(w / "s"), std::vector<std::string>{"out"});
      struct stat after {};
      ::lstat((w / "s/out").c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(read_file(w / "s/out"), previous);
      }
    }
  }
}

// A link of the other user's is a directory component of the target
// (s/dl/out): the kernel follows such a link (fs.protected_symlinks judges
// only the last component) and so does the command, as a shell's `>` would.
TEST(SharedDirectory, ALinkAsADirectoryComponentIsFollowedAsTheKernelDoes) {
  for (const auto &cmd : commands) {
    SCOPED_TRACE(cmd.name);
    shared_work w;
    SKIP_WITHOUT_PROTECTIONS(w);
    ASSERT_EQ(as_other([](const shared_work &w) {
                if (::symlink((w / "dir").c_str(), (w / "s/dl").c_str()) != 0) ::_exit(1);
              }, w),
              0);
    std::vector<std::string> args = cmd.args;
    std::replace(args.begin(), args.end(), std::string("@"), w / "s/dl/out");
    auto r = run(args, "", w.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(w / "dir/out") == cmd.expected(w));
    // Again over the file it made, and the kernel agrees on both.
    r = run(args, "", w.path);
    EXPECT_EQ(r.status, 0);
    const int fd = ::open((w / "s/dl/out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "the kernel refuses it too";
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(list_dir(w / "dir"), std::vector<std::string>{"out"});
  }
}

// The other user flips the name between nothing, a link to root's file and
// a file of its own, as fast as it can, while root encrypts into the name
// again and again. Root's file keeps its bytes; whatever root wrote is
// root's and 0600; no file of the other user's ever holds the result.
TEST(SharedDirectory, ALinkFlippedInALoopNeverWins) {
  shared_work w;
  SKIP_WITHOUT_PROTECTIONS(w);
  const int runs = under_valgrind() ? 10 : 1000;
  const std::string result = read_file(w / "u.bin");
  // Ended however the test ends.
  struct child {
    pid_t pid;
    ~child() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } flipper{::fork()};
  if (flipper.pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(other_uid) != 0 || ::setuid(other_uid) != 0) ::_exit(126);
    const std::string out = w / "s/out", link = w / "s/.link", file = w / "s/.file", secret = w / "root/secret";
    for (;;) {
      [[maybe_unused]] int r = ::symlink(secret.c_str(), link.c_str());
      r = ::rename(link.c_str(), out.c_str());
      write_file(file, previous, 0666);
      r = ::chmod(file.c_str(), 0666);
      r = ::rename(file.c_str(), out.c_str());
      r = ::unlink(out.c_str());
    }
  }
  ASSERT_GT(flipper.pid, 0);
  int written = 0, refused = 0;
  for (int i = 0; i < runs && !HasFailure(); ++i) {
    auto r = run({"key.sig", "--create-user", "s/out", "--file", "in"}, "", w.path);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status;
    (r.status == 0 ? written : refused)++;
    ASSERT_EQ(read_file(w / "root/secret"), w.secret) << "run " << i;
    for (const auto &name : list_dir(w / "s")) {
      const std::string p = w / "s/" + name;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (st.st_uid == 0) {
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "run " << i << ": " << name;
        ::unlink(p.c_str());  // the other user can play again
      } else {
        EXPECT_TRUE(read_file(p) != result) << "run " << i << ": " << name << " of the other user holds the result";
      }
    }
  }
  std::printf("%d runs: written %d, refused %d\n", written + refused, written, refused);
  EXPECT_EQ(list_dir(w / "root"), std::vector<std::string>{"secret"});
}

}  // namespace
}  // namespace faults

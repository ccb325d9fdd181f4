// SIGKILL, which nothing can catch, at random moments of each command that
// replaces a file: afterwards the target is whole, either the old file or
// the new one with the old one's owner and mode, and nothing else is in its
// directory. Only where the file system has no unnamed files can a kill
// leave more: the unfinished result under its hidden name, the caller's
// alone, mode 0600. A kill of the program, or of its whole job, between
// the calls that name the finished file, move it over the target and give
// it the old file's owner and mode parts none of them.
#include <linux/magic.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "faults/work.h"

namespace faults {
namespace {

// Under valgrind each run takes about a second, and under the address
// sanitizer about half of one, not a few milliseconds: the runs there are
// fewer. The plain build makes the full count.
int runs_per_command() {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int plain = 24;
#else
  constexpr int plain = 120;
#endif
  return under_valgrind() ? 5 : plain;
}

// True when this system makes the child that takes the name steps: a child
// that shares the memory and has no exit signal. An emulator's user mode
// (qemu's) makes none, and the program then takes the steps itself, where
// a kill can still fall between them.
bool steps_outlive_a_kill() {
  constexpr std::size_t size = 64 * 1024;
  void *stack = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  const pid_t pid = ::clone([](void *) { return 0; }, static_cast<char *>(stack) + size, CLONE_VM | CLONE_VFORK, nullptr);
  int status = 0;
  const bool made = pid > 0 && ::waitpid(pid, &status, __WALL) == pid;
  ::munmap(stack, size);
  return made;
}

std::chrono::microseconds kill_after{0};

// Called by run_and_signal until true: waits the chosen moment once.
bool moment_reached(const std::string &) {
  std::this_thread::sleep_for(kill_after);
  return true;
}

TEST(Killed, AtRandomMomentsTheTargetIsOldOrNewAndAlone) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {.name = "signature", .args = {"--sig", "t"}, .input = "key text\n"},
      {.name = "encryption", .args = {"key.sig", "--create-user", "t", "--file", "big"}, .input = ""},
      {.name = "decryption", .args = {"key.sig", "--user", "big.bin", "--file", "t"}, .input = ""},
  };
  work w;
  write_file(w / "big", random_bytes(4 << 20, 12));
  ASSERT_EQ(run({"key.sig", "--create-user", "big.bin", "--file", "big"}, "", w.path).status, 0);
  std::mt19937 gen(2024);
  const int runs = runs_per_command();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The new target, and how long a whole run takes.
    write_file(w / "t", previous);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run(c.args, c.input, w.path).status, 0);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const std::string fresh = read_file(w / "t");
    const std::vector<std::string> names = list_dir(w.path);
    // From the start to a little past the end of a whole run.
    std::uniform_int_distribution<long> moment(0, whole.count() * 3 / 2);
    // Without unnamed files the result is written under a hidden name from
    // the start, which a kill may leave at any moment, unfinished; without
    // the child that takes the name steps, a kill between them leaves the
    // complete result under that name.
    const bool unnamed = unnamed_files_in(w.path), unbroken = steps_outlive_a_kill();
    int old_kept = 0, new_in_place = 0, left_beside = 0;
    for (int i = 0; i < runs; ++i) {
      write_file(w / "t", previous);
      kill_after = std::chrono::microseconds(moment(gen));
      auto r = run_and_signal(c.args, c.input, w.path, SIGKILL, moment_reached);
      ASSERT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.status;
      const std::string now = read_file(w / "t");
      ASSERT_TRUE(now == previous || now == fresh) << "run " << i << ": the target holds " << now.size() << " bytes";
      (now == previous ? old_kept : new_in_place)++;
      for (const auto &name : list_dir(w.path)) {
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        // Only the named temporary of a file system without unnamed files,
        // or the result where no child takes the name steps: the caller's
        // alone until it has the target's name.
        ASSERT_TRUE(!unnamed || !unbroken) << "run " << i << " left " << name;
        ASSERT_EQ(name[0], '.') << name;
        const std::string left = read_file(w / name);
        ASSERT_TRUE(now == previous && (left == fresh || (!unnamed && left.size() <= fresh.size())))
            << "run " << i << " left " << name;
        EXPECT_EQ(file_mode(w / name), 0600u) << "run " << i << " left " << name;
        ::unlink((w / name).c_str());
        ++left_beside;
      }
    }
    std::printf("%s: %d runs, old target kept %d, new target %d, unfinished file left beside the old %d\n", c.name,
                runs, old_kept, new_in_place, left_beside);
  }
}

// A directory on ext4: the scratch folder where it is on ext4, else an
// image mounted through a loop device, in a mount namespace of this
// process's own (needs root, mkfs.ext4 and a loop device). `dir` stays
// empty where neither is had, and `why` says why.
struct ext4_dir {
  temp_dir scratch;
  std::string dir, why;
  bool mounted = false;
  ext4_dir() {
    struct statfs fs;
    if (::statfs(scratch.path.c_str(), &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC) {
      dir = scratch.path;
      return;
    }
    why = "the temporary directory is not on ext4, and an ext4 image cannot be mounted here (needs root, "
          "mkfs.ext4 and a loop device)";
    if (const std::string cause = own_mount_namespace(scratch.path); !cause.empty()) {
      why = "the temporary directory is not on ext4, and " + cause;
      return;
    }
    const std::string image = scratch / "ext4.img", point = scratch / "mnt";
    if (::truncate(image.c_str(), 0) != 0 && errno != ENOENT) return;
    write_file(image, "");
    if (::truncate(image.c_str(), 512 << 20) != 0 || ::mkdir(point.c_str(), 0755) != 0) return;
    if (std::system(("mkfs.ext4 -q -F " + image + " >/dev/null 2>&1").c_str()) != 0) return;
    if (std::system(("mount -o loop " + image + " " + point + " >/dev/null 2>&1").c_str()) != 0) return;
    mounted = true;
    dir = point;
  }
  ~ext4_dir() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

TEST(Killed, OnExt4NothingIsLeftAndTheOwnerAndModeAreKept) {
  ext4_dir disk;
  if (disk.dir.empty()) GTEST_SKIP() << disk.why;
  work w;
#if defined(__SANITIZE_ADDRESS__)
  const int runs = under_valgrind() ? 5 : 24;
  const std::size_t size = 8 << 20;
#else
  // Under valgrind every run of 32 MiB takes most of a minute on a busy machine.
  const int runs = under_valgrind() ? 5 : 100;
  const std::size_t size = under_valgrind() ? 8 << 20 : 32 << 20;
#endif
  ::chmod(disk.dir.c_str(), 0755);
  write_file(disk.dir + "/big", random_bytes(size, 15));
  const std::string target = disk.dir + "/t";
  // The old file is readable by everyone and, where the test may give it,
  // another user's: the new file must not take either before it holds the name.
  auto old_target = [&] {
    ::unlink(target.c_str());
    write_file(target, previous, 0644);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(target.c_str(), 4322, 4322), 0);
    }
  };
  const std::vector<std::string> args = {w / "key.sig", "--create-user", target, "--file", disk.dir + "/big"};
  old_target();
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run(args, "", w.path).status, 0);
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const std::string fresh = read_file(target);
  const std::vector<std::string> names = list_dir(disk.dir);
  const bool unbroken = steps_outlive_a_kill(), unnamed = unnamed_files_in(disk.dir);
  std::mt19937 gen(2026);
  std::uniform_int_distribution<long> moment(0, whole.count() * 3 / 2);
  int left = 0;
  for (int i = 0; i < runs; ++i) {
    old_target();
    kill_after = std::chrono::microseconds(moment(gen));
    auto r = run_and_signal(args, "", w.path, SIGKILL, moment_reached);
    ASSERT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.status;
    const std::string now = read_file(target);
    ASSERT_TRUE(now == previous || now == fresh) << "run " << i << ": the target holds " << now.size() << " bytes";
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Where no child takes the name steps (an emulator), a kill between
    // them leaves the new file the caller's, 0600, as a leftover is.
    const bool callers = (st.st_mode & 07777) == 0600 && st.st_uid == ::geteuid();
    if (now == fresh && (unbroken || !callers)) {
      EXPECT_EQ(st.st_mode & 07777, 0644u) << "run " << i;
      if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 4322u) << "run " << i;
      }
    }
    for (const auto &name : list_dir(disk.dir)) {
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      const std::string p = disk.dir + "/" + name;
      // Only the named temporary where the file system has no unnamed
      // files, or the result where no child takes the name steps.
      EXPECT_TRUE(!unbroken || !unnamed) << "run " << i << " left " << name;
      EXPECT_EQ(file_mode(p), 0600u) << "run " << i << " left " << name;
      ::unlink(p.c_str());
      ++left;
    }
  }
  std::printf("%d kills on ext4 (%zu MiB, a whole run %ld ms): a file left by %d\n", runs, size >> 20,
              static_cast<long>(whole.count() / 1000), left);
}

// A kill aimed at the very moments between the name steps, by the shim:
// right after the finished file is linked to its hidden name, and right
// after it is renamed over the target, sent to the program alone and to
// its whole job.
TEST(Killed, BetweenTheNameStepsNothingIsParted) {
  SKIP_UNDER_VALGRIND();
  if (!steps_outlive_a_kill()) GTEST_SKIP() << "this system makes no child without an exit signal (an emulator)";
  work w;
  write_file(w / "plain", random_bytes(100000, 16));
  const std::vector<std::string> args = {"key.sig", "--create-user", "t", "--file", "plain"};
  ASSERT_EQ(run(args, "", w.path).status, 0);
  const std::string fresh = read_file(w / "t");
  ::unlink((w / "t").c_str());
  const std::vector<std::string> names = list_dir(w.path);
  // A result that has a name from the start (no unnamed files) is only
  // renamed.
  const bool unnamed = unnamed_files_in(w.path);
  for (const char *knob : {"kill_after_link=9", "kill_after_rename=9", "kill_after_link=9,kill_job=1",
                           "kill_after_rename=9,kill_job=1"}) {
    SCOPED_TRACE(knob);
    if (!unnamed && std::strncmp(knob, "kill_after_link", 15) == 0) continue;
    write_file(w / "t", previous, 0644);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((w / "t").c_str(), 4322, 4322), 0);
    }
    const run_result r = run_failing(knob, args, w.path);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    // The steps went on without the program: the old file's name, owner and
    // mode on the whole new file, and nothing beside it.
    const std::string now = read_file(w / "t");
    EXPECT_TRUE(now == fresh) << "the target holds " << (now == previous ? "the old file" : "neither file");
    EXPECT_EQ(file_mode(w / "t"), 0644u);
    struct stat st {};
    ASSERT_EQ(::stat((w / "t").c_str(), &st), 0);
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 4322u);
    }
    for (const auto &name : list_dir(w.path)) {
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      if (name != "t") ADD_FAILURE() << "left " << name;
      ::unlink((w / name).c_str());
    }
  }
}

}  // namespace
}  // namespace faults

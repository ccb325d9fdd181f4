// The paths that lead to a descriptor: which of them are this process's own
// (and name which descriptor), which are another process's, and the near
// misses that are ordinary names. A path is judged by where the kernel
// resolves it, however it is spelled and through whatever links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/files.h"
#include "sysio/standard.h"

namespace {

TEST(DescriptorNames, OwnOthersAndOrdinaryNames) {
  const std::string pid = std::to_string(::getpid());
  const std::string tid = std::to_string(::syscall(SYS_gettid));
  // Another process, alive until the test closes (or drops) its end of the pipe.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    ::close(hold[1]);
    ::_exit(static_cast<int>(::read(hold[0], &byte, 1)));
  }
  ::close(hold[0]);
  const std::string other = std::to_string(child);
  const std::string gone = std::to_string(INT32_MAX);  // no such process
  // Links and a directory named "fd" that is no descriptor table.
  oskel_test::temp_dir dir;
  ASSERT_EQ(::symlink("/dev/stderr", (dir / "err").c_str()), 0);
  ASSERT_EQ(::symlink("err", (dir / "chain").c_str()), 0);
  ASSERT_EQ(::symlink(("/proc/" + other + "/fd/1").c_str(), (dir / "theirs").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/fd", (dir / "table").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "fd").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir / "fd/1").c_str()), 0);
  struct {
    std::string path;
    int own;        // what descriptor_named gives
    bool spelled;   // what names_descriptor gives
  } cases[] = {
      {.path = "/dev/stdin", .own = 0, .spelled = true},
      {.path = "/dev/stderr", .own = 2, .spelled = true},
      {.path = "/dev/fd/7", .own = 7, .spelled = true},
      {.path = "/proc/self/fd/1", .own = 1, .spelled = true},
      {.path = "/proc/thread-self/fd/12", .own = 12, .spelled = true},
      {.path = "/proc/" + pid + "/fd/3", .own = 3, .spelled = true},
      {.path = "/proc/" + pid + "/task/" + tid + "/fd/3", .own = 3, .spelled = true},
      {.path = "/proc/self/task/" + tid + "/fd/4", .own = 4, .spelled = true},
      {.path = "/proc/" + other + "/fd/3", .own = -1, .spelled = true},
      {.path = "/proc/" + other + "/task/" + other + "/fd/3", .own = -1, .spelled = true},
      {.path = "/proc/" + pid + "/task/" + gone + "/fd/3", .own = -1, .spelled = false},
      {.path = "/proc/" + gone + "/fd/3", .own = -1, .spelled = false},
      // Other spellings of the same directories, and links to them.
      {.path = "/dev/./stdout", .own = 1, .spelled = true},
      {.path = "//dev//fd//5", .own = 5, .spelled = true},
      {.path = "/dev/fd/../fd/1", .own = 1, .spelled = true},
      {.path = "/proc/self/task/../fd/2", .own = 2, .spelled = true},
      {.path = "/proc/thread-self/../../fd/0", .own = 0, .spelled = true},
      {.path = "/proc/self/root/proc/self/fd/1", .own = 1, .spelled = true},
      {.path = "/proc/" + other + "/../self/fd/6", .own = 6, .spelled = true},
      {.path = dir / "err", .own = 2, .spelled = true},
      {.path = dir / "chain", .own = 2, .spelled = true},
      {.path = dir / "table/4", .own = 4, .spelled = true},
      {.path = dir / "theirs", .own = -1, .spelled = true},
      {.path = dir / "fd/1", .own = -1, .spelled = false},
      {.path = "/proc/self/fd/2147483647", .own = 2147483647, .spelled = true},
      {.path = "/proc/self/fd/2147483648", .own = -1, .spelled = false},
      {.path = "/proc/self/fd/", .own = -1, .spelled = false},
      {.path = "/proc/self/fd/1x", .own = -1, .spelled = false},
      {.path = "/proc/self/fd/-1", .own = -1, .spelled = false},
      {.path = "/proc/self/fdinfo/1", .own = -1, .spelled = false},
      {.path = "/proc/self/task/fd/1", .own = -1, .spelled = false},
      {.path = "/proc/thread-self/task/1/fd/1", .own = -1, .spelled = false},
      {.path = "/proc/1a/fd/1", .own = -1, .spelled = false},
      {.path = "/proc//fd/1", .own = -1, .spelled = false},
      {.path = "/proc/fd/1", .own = -1, .spelled = false},
      {.path = "/proc/self/fd/01", .own = -1, .spelled = false},
      {.path = "/dev/stdout2", .own = -1, .spelled = false},
      {.path = "/dev/fd", .own = -1, .spelled = false},
      {.path = "fd/1", .own = -1, .spelled = false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(oskel::descriptor_named(c.path.c_str()), c.own);
    EXPECT_EQ(oskel::names_descriptor(c.path.c_str()), c.spelled);
  }
  EXPECT_EQ(oskel::descriptor_named(nullptr), -1);
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

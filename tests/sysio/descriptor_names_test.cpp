// The paths that spell a descriptor: which of them are this process's own
// (and name which descriptor), which are another process's, and the near
// misses that are ordinary names.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "sysio/process.h"

namespace {

// Feeds a table of paths to descriptor_named and names_descriptor and compares both answers for
// each row. The two are checked side by side because they part ways on one group: a path into
// another process's descriptor folder still spells a descriptor, but yields no number for this
// process. The process and thread numbers are read at run time, so the rows built from them fit
// the running test.
TEST(DescriptorNames, OwnOthersAndOrdinaryNames) {
  const std::string pid = std::to_string(::getpid());
  // Folders under /proc/.../task are named by thread number, so those rows need the number of the
  // running thread.
  const std::string tid = std::to_string(::syscall(SYS_gettid));
  // Certain to differ from our own process number; whether a process has it is not looked up here.
  const std::string other = std::to_string(::getpid() + 1);
  struct {
    std::string path;
    // -1 has two meanings that only the next column separates: fd/3 of the other process gives -1
    // with spelled true, fd/1x gives -1 with spelled false. 2147483647 is the greatest int and
    // still accepted; one more makes the path an ordinary name.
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
      {.path = "/proc/" + pid + "/task/" + other + "/fd/3", .own = -1, .spelled = true},
      {.path = "/proc/" + other + "/task/" + tid + "/fd/3", .own = -1, .spelled = true},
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
      {.path = "/proc/self/root/proc/self/fd/1", .own = -1, .spelled = false},
      {.path = "/dev/stdout2", .own = -1, .spelled = false},
      {.path = "/dev/fd", .own = -1, .spelled = false},
      {.path = "fd/1", .own = -1, .spelled = false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(oskel::descriptor_named(c.path.c_str()), c.own);
    EXPECT_EQ(oskel::names_descriptor(c.path.c_str()), c.spelled);
  }
  // A null path gets the same answer as a name that is no descriptor.
  EXPECT_EQ(oskel::descriptor_named(nullptr), -1);
}

}  // namespace

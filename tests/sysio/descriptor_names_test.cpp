// The paths that spell a descriptor: which of them are this process's own
// (and name which descriptor), which are another process's, and the near
// misses that are ordinary names.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "sysio/process.h"

namespace {

TEST(DescriptorNames, OwnOthersAndOrdinaryNames) {
  const std::string pid = std::to_string(::getpid());
  const std::string tid = std::to_string(::syscall(SYS_gettid));
  const std::string other = std::to_string(::getpid() + 1);
  struct {
    std::string path;
    int own;        // what descriptor_named gives
    bool spelled;   // what names_descriptor gives
  } cases[] = {
      {"/dev/stdin", 0, true},
      {"/dev/stderr", 2, true},
      {"/dev/fd/7", 7, true},
      {"/proc/self/fd/1", 1, true},
      {"/proc/thread-self/fd/12", 12, true},
      {"/proc/" + pid + "/fd/3", 3, true},
      {"/proc/" + pid + "/task/" + tid + "/fd/3", 3, true},
      {"/proc/self/task/" + tid + "/fd/4", 4, true},
      {"/proc/" + other + "/fd/3", -1, true},
      {"/proc/" + pid + "/task/" + other + "/fd/3", -1, true},
      {"/proc/" + other + "/task/" + tid + "/fd/3", -1, true},
      {"/proc/self/fd/2147483647", 2147483647, true},
      {"/proc/self/fd/2147483648", -1, false},
      {"/proc/self/fd/", -1, false},
      {"/proc/self/fd/1x", -1, false},
      {"/proc/self/fd/-1", -1, false},
      {"/proc/self/fdinfo/1", -1, false},
      {"/proc/self/task/fd/1", -1, false},
      {"/proc/thread-self/task/1/fd/1", -1, false},
      {"/proc/1a/fd/1", -1, false},
      {"/proc//fd/1", -1, false},
      {"/proc/fd/1", -1, false},
      {"/proc/self/root/proc/self/fd/1", -1, false},
      {"/dev/stdout2", -1, false},
      {"/dev/fd", -1, false},
      {"fd/1", -1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(oskel::descriptor_named(c.path.c_str()), c.own);
    EXPECT_EQ(oskel::names_descriptor(c.path.c_str()), c.spelled);
  }
  EXPECT_EQ(oskel::descriptor_named(nullptr), -1);
}

}  // namespace

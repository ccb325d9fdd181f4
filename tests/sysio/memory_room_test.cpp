// What memory the process may still take, read from copies of the kernel's
// files: /proc/meminfo, /proc/self/cgroup, /proc/self/mountinfo and the
// limit files of a cgroup tree, laid out in a scratch folder. "@" in a
// case's text stands for that folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "sysio/memory_room.h"

namespace {

using oskel::memory_unbounded;

// Expands the placeholder on a copy of the text, so the case table keeps its "@" and the folder
// can differ for each case.
std::string placed(std::string text, const std::string &dir) {
  // The search resumes after the inserted folder name. If it restarted at the same place, a folder
  // whose own path held an "@" would be expanded again without end.
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size()))
    text.replace(at, 1, dir);
  return text;
}

// Each case expects the smallest remainder of limit minus usage along the cgroup's path. In the
// first, the own cgroup says "max" and its parent gives 100000 - 40000 = 60000. In the v1 case
// with a limited parent, 67108864 - 2097152 = 65011712 is below what the levels above and beneath
// it leave.
TEST(MemoryRoom, CgroupAllowanceAlongThePath) {
  // The optional "shared:9" field is present here and absent from the other lines, so the fields
  // after the lone "-" cannot be found by a fixed position.
  const std::string v1_line = "40 30 0:40 / @/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n";
  const std::string v2_line = "41 30 0:41 / @/unified rw,relatime - cgroup2 cgroup2 rw,nsdelegate\n";
  // A v1 hierarchy without the memory controller: its mount must give no limit, whether it stands
  // before the memory mount or alone.
  const std::string cpu_line = "39 30 0:39 / @/cpu rw,relatime - cgroup cgroup rw,cpu\n";
  struct Case {
    const char *name;
    std::string self_cgroup;
    // Mount points are escaped as the kernel does it: "\040" is a space in octal, so
    // "@/mem\040ory" has to lead to the folder "mem ory".
    std::string mountinfo;
    // Files may be left out on purpose: the case past its limit has no memory.high and still
    // expects an answer from memory.max.
    std::vector<std::pair<std::string, std::string>> files;  // under the scratch folder
    // Usage above the limit gives 0, where 4096 - 8192 in unsigned arithmetic would wrap to a huge
    // number. A limit whose usage cannot be read, such as one past 64 bits, does not count, and
    // with no other limit the result is memory_unbounded.
    std::uint64_t left;
  } cases[] = {
      {.name = "v2: the parent's limit, the own cgroup without one",
       .self_cgroup = "0::/a/b\n",
       .mountinfo = v2_line,
       .files = {{"unified/a/b/memory.max", "max\n"},
                 {"unified/a/b/memory.high", "max\n"},
                 {"unified/a/b/memory.current", "1000\n"},
                 {"unified/a/memory.max", "100000\n"},
                 {"unified/a/memory.high", "max\n"},
                 {"unified/a/memory.current", "40000\n"}},
       .left = 60000},
      {.name = "v2: memory.high below memory.max",
       .self_cgroup = "0::/a\n",
       .mountinfo = v2_line,
       .files = {{"unified/a/memory.max", "80000\n"},
                 {"unified/a/memory.high", "50000\n"},
                 {"unified/a/memory.current", "10000\n"}},
       .left = 40000},
      {.name = "v2: a cgroup past its limit has no room",
       .self_cgroup = "0::/a\n",
       .mountinfo = v2_line,
       .files = {{"unified/a/memory.max", "4096\n"}, {"unified/a/memory.current", "8192\n"}},
       .left = 0},
      {.name = "v2: no limit anywhere",
       .self_cgroup = "0::/a\n",
       .mountinfo = v2_line,
       .files = {{"unified/a/memory.max", "max\n"}, {"unified/a/memory.current", "8192\n"}},
       .left = memory_unbounded},
      {.name = "v2: in a cgroup namespace, the own cgroup at the mount's top",
       .self_cgroup = "0::/\n",
       .mountinfo = v2_line,
       .files = {{"unified/memory.max", "67108864\n"}, {"unified/memory.current", "4194304\n"}},
       .left = 62914560},
      {.name = "v1: the parent's limit, the own cgroup's the kernel's largest",
       .self_cgroup = "5:cpu:/\n4:memory:/x/y\n0::/\n",
       .mountinfo = cpu_line + v1_line + v2_line,
       .files = {{"memory/x/y/memory.limit_in_bytes", "9223372036854771712\n"},
                 {"memory/x/y/memory.usage_in_bytes", "1048576\n"},
                 {"memory/x/memory.limit_in_bytes", "67108864\n"},
                 {"memory/x/memory.usage_in_bytes", "2097152\n"},
                 {"memory/memory.limit_in_bytes", "9223372036854771712\n"},
                 {"memory/memory.usage_in_bytes", "999999999\n"}},
       .left = 65011712},
      {.name = "v1: a container's own cgroup mounted as its top",
       .self_cgroup = "4:memory:/docker/abc\n",
       .mountinfo = "40 30 0:40 /docker/abc @/mem\\040ory rw - cgroup cgroup rw,memory\n",
       .files = {{"mem ory/memory.limit_in_bytes", "1000000\n"}, {"mem ory/memory.usage_in_bytes", "1\n"}},
       .left = 999999},
      {.name = "v1 and v2 both limit: the lower counts",
       .self_cgroup = "4:memory:/x\n0::/a\n",
       .mountinfo = v1_line + v2_line,
       .files = {{"memory/x/memory.limit_in_bytes", "5000\n"},
                 {"memory/x/memory.usage_in_bytes", "1000\n"},
                 {"unified/a/memory.max", "3000\n"},
                 {"unified/a/memory.current", "1000\n"}},
       .left = 2000},
      {.name = "a mount that does not hold the cgroup, and words that are no numbers",
       .self_cgroup = "4:memory:/elsewhere\n0::/a\n",
       .mountinfo = "40 30 0:40 /docker/abc @/memory rw - cgroup cgroup rw,memory\n" + v2_line,
       .files = {{"memory/memory.limit_in_bytes", "1000\n"},
                 {"memory/memory.usage_in_bytes", "1\n"},
                 {"unified/a/memory.max", "4096\n"},
                 {"unified/a/memory.high", "-5\n"},
                 {"unified/a/memory.current", "99999999999999999999\n"}},
       .left = memory_unbounded},
      {.name = "no memory controller mounted",
       .self_cgroup = "5:cpu:/\n0::/\n",
       .mountinfo = cpu_line,
       .files = {},
       .left = memory_unbounded},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, because the cases reuse names such as unified/a/memory.max and a
    // file left from an earlier one would change the result.
    oskel_test::temp_dir dir;
    for (const auto &[name, text] : c.files) {
      // Names reach several levels down, as in unified/a/b, and several files share a folder; a
      // folder that already exists is no error here.
      std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
      oskel_test::write_file(dir / name, text);
    }
    oskel_test::write_file(dir / "cgroup", c.self_cgroup);
    // Only this text needs expanding: mount points are absolute paths on the real file system,
    // while the paths in the cgroup file are relative to the hierarchy.
    oskel_test::write_file(dir / "mountinfo", placed(c.mountinfo, dir.path));
    // Named strings, because the sources take bare character pointers: c_str() of a temporary path
    // would dangle before the call below.
    const std::string cgroup = dir / "cgroup", mountinfo = dir / "mountinfo";
    oskel::memory_sources from;
    from.self_cgroup = cgroup.c_str();
    from.mountinfo = mountinfo.c_str();
    EXPECT_EQ(oskel::cgroup_memory_left(from), c.left);
  }
}

// The figure in kB is scaled to bytes: 21372764 * 1024 = 21885710336, which is already past 32
// bits. A missing, non-numeric or overflowing MemAvailable gives 0, and MemFree does not stand in
// for it, as the second case shows.
TEST(MemoryRoom, MachineAvailableMemory) {
  struct Case {
    const char *name;
    std::string meminfo;
    std::uint64_t available;
  } cases[] = {
      {"as the kernel writes it", "MemTotal:       24677564 kB\nMemFree:        20244436 kB\nMemAvailable:   21372764 kB\n",
       21372764ull * 1024},
      {"absent (kernels before 3.14)", "MemTotal:       24677564 kB\nMemFree:        20244436 kB\n", 0},
      {"not a number", "MemAvailable:   lots kB\n", 0},
      {"past 64 bits", "MemAvailable:   99999999999999999999 kB\n", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    oskel_test::temp_dir dir;
    oskel_test::write_file(dir / "meminfo", c.meminfo);
    const std::string meminfo = dir / "meminfo";
    // Only the meminfo path is replaced; the other sources keep their defaults, as this test asks
    // for the machine's memory and not for a cgroup's.
    oskel::memory_sources from;
    from.meminfo = meminfo.c_str();
    EXPECT_EQ(oskel::memory_available(from), c.available);
  }
  // The system's own files are read too.
  EXPECT_GT(oskel::memory_available(), 0u);
}

}  // namespace

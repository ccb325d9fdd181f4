// A file laid into place on a memory file system, where making its pages
// present fails: for want of the call (a kernel before 5.14, a filter that
// refuses it) the ordinary writes do the work and the result is the same;
// for want of memory the command fails with the target as it was and
// nothing left beside it.
#include <unistd.h>

#include "faults/work.h"

namespace faults {
namespace {

// A file is laid in place with three CPUs or more: the program is told it
// has four, whatever this machine has.
TEST(InPlaceRefused, TheWritesDoTheWorkOrTheCommandFails) {
  SKIP_UNDER_VALGRIND();
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no writable /dev/shm here";
  temp_dir shm("/dev/shm");
  work w;
  const std::string plain = random_bytes(9 << 20, 21);
  write_file(shm / "in", plain);
  ASSERT_EQ(run({"key.sig", "--create-user", shm / "u.bin", "--file", shm / "in"}, "", w.path).status, 0);
  const std::string expected = read_file(shm / "u.bin");

  for (int e : {EINVAL, ENOSYS, EPERM}) {
    SCOPED_TRACE("made present: errno " + std::to_string(e));
    const std::string fails = "cpus=4,madvise=" + std::to_string(e);
    run_result enc = run_failing(fails, {"key.sig", "--create-user", shm / "v.bin", "--file", shm / "in"}, w.path);
    EXPECT_EQ(enc.status, 0);
    EXPECT_TRUE(read_file(shm / "v.bin") == expected);
    run_result dec = run_failing(fails, {"key.sig", "--user", shm / "u.bin", "--file", shm / "out"}, w.path);
    EXPECT_EQ(dec.status, 0);
    EXPECT_TRUE(read_file(shm / "out") == plain);
  }

  // Without unnamed files nothing is laid in place, and madvise() is never
  // called to fail.
  if (!unnamed_files_in(shm.path)) GTEST_SKIP() << "no unnamed files on /dev/shm: nothing is laid in place";
  write_file(shm / "t", previous);
  for (const auto &args : {std::vector<std::string>{"key.sig", "--create-user", shm / "t", "--file", shm / "in"},
                           std::vector<std::string>{"key.sig", "--user", shm / "u.bin", "--file", shm / "t"}}) {
    SCOPED_TRACE(args[1]);
    run_result r = run_failing("cpus=4,madvise=" + std::to_string(ENOMEM), args, w.path);
    EXPECT_EQ(r.out, file_read);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(shm / "t"), previous);
  }
  expect_no_temporary_files(shm.path);
}

// A pipe into a file on a memory file system past ten million bytes, where
// the size line gains a digit: with pages that cannot be made present, no
// page is made present ahead of the writes and what is written moves on by
// reads and writes instead; the user file is the same, whatever the error.
TEST(InPlaceRefused, AGrowingFileMovesWithoutMappings) {
  SKIP_UNDER_VALGRIND();
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no writable /dev/shm here";
  temp_dir shm("/dev/shm");
  work w;
  const std::string plain = random_bytes(10000001, 22);
  const std::vector<std::string> args{"key.sig", "--create-user", shm / "p.bin", "--file", "/dev/stdin"};
  ASSERT_EQ(run(args, plain, w.path).status, 0);
  const std::string expected = read_file(shm / "p.bin");
  for (int e : {EINVAL, ENOMEM, EFAULT}) {
    SCOPED_TRACE("made present: errno " + std::to_string(e));
    ::unlink((shm / "p.bin").c_str());
    EXPECT_EQ(run_failing("madvise=" + std::to_string(e), args, w.path, plain).status, 0);
    EXPECT_TRUE(read_file(shm / "p.bin") == expected);
  }
  expect_no_temporary_files(shm.path);
}

}  // namespace
}  // namespace faults

// The last steps of a replacement failing: a flush, the link or the rename
// of the finished file, and a file system that cannot reserve room for a
// copy into the existing file (through a shim loaded into the program that
// makes those calls fail); and a directory that lets names be added but
// never removed (append-only). An error fails the command with the target
// as it was and nothing left beside it; it never selects another way to
// write the target.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "faults/work.h"

namespace faults {
namespace {

TEST(CommitFails, TheTargetStaysAsItWas) {
  SKIP_UNDER_VALGRIND();
  // What the shim is told: the call, and the errno it fails with.
  auto failing = [](const char *call, int e) { return std::string(call) + "=" + std::to_string(e); };
  struct Case {
    const char *name;
    std::string failures;
    std::vector<std::string> args;
    const char *target;
    bool existing;  // the target exists (the scratch folder's files do)
  } cases[] = {
      {.name = "encryption into itself, the flush fails", .failures = failing("fdatasync", EIO),
       .args = {"key.sig", "--create-user", "in", "--file", "in"}, .target = "in", .existing = true},
      {.name = "decryption onto its user file, the flush fails", .failures = failing("fdatasync", EIO),
       .args = {"key.sig", "--user", "u.bin", "--file", "u.bin"}, .target = "u.bin", .existing = true},
      {.name = "the link fails, disk full", .failures = failing("linkat", ENOSPC),
       .args = {"key.sig", "--create-user", "t.bin", "--file", "in"}, .target = "t.bin", .existing = true},
      {.name = "the link fails, quota", .failures = failing("linkat", EDQUOT),
       .args = {"key.sig", "--user", "u.bin", "--file", "t.bin"}, .target = "t.bin", .existing = true},
      {.name = "the link fails, too many links", .failures = failing("linkat", EMLINK),
       .args = {"key.sig", "--create-user", "t.bin", "--file", "in"}, .target = "t.bin", .existing = true},
      {.name = "the link of a new target fails", .failures = failing("linkat", ENOSPC),
       .args = {"key.sig", "--create-user", "n.bin", "--file", "in"}, .target = "n.bin", .existing = false},
      {.name = "the rename fails", .failures = failing("renameat", EIO),
       .args = {"key.sig", "--create-user", "t.bin", "--file", "in"}, .target = "t.bin", .existing = true},
      {.name = "the rename fails after a flush", .failures = failing("renameat", EIO),
       .args = {"key.sig", "--create-user", "in", "--file", "in"}, .target = "in", .existing = true},
      {.name = "no unnamed files, the rename of the named one fails",
       .failures = failing("tmpfile", EOPNOTSUPP) + "," + failing("renameat", EIO),
       .args = {"key.sig", "--create-user", "t.bin", "--file", "in"}, .target = "t.bin", .existing = true},
      {.name = "no unnamed files, the flush fails",
       .failures = failing("tmpfile", EOPNOTSUPP) + "," + failing("fdatasync", EIO),
       .args = {"key.sig", "--user", "u.bin", "--file", "u.bin"}, .target = "u.bin", .existing = true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work w;
    // Without unnamed files the finished file has a name from the start and
    // is never linked.
    if (c.failures.rfind("linkat=", 0) == 0 && !unnamed_files_in(w.path)) continue;
    const std::string before = c.existing ? read_file(w / c.target) : "";
    const std::vector<std::string> names = list_dir(w.path);
    auto r = run_failing(c.failures, c.args, w.path);
    EXPECT_EQ(r.out, file_read);
    EXPECT_EQ(r.status, 1) << r.err;
    if (c.existing) {
      EXPECT_TRUE(read_file(w / c.target) == before);
    } else {
      EXPECT_FALSE(file_exists(w / c.target));
    }
    EXPECT_EQ(list_dir(w.path), names);
  }
}

// The directory's flush after the rename, where the result replaces its
// own input: an error there fails the command, and the target then holds
// the complete new bytes (the rename was done). A directory that cannot be
// flushed at all (EINVAL) is no error.
TEST(CommitFails, TheDirectoryFlushAfterTheRename) {
  SKIP_UNDER_VALGRIND();
  struct {
    int error;
    int status;
  } cases[] = {{.error = EIO, .status = 1}, {.error = ENOSPC, .status = 1}, {.error = EINVAL, .status = 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    work w;
    const std::vector<std::string> names = list_dir(w.path);
    auto r = run_failing("fsync=" + std::to_string(c.error), {"key.sig", "--user", "u.bin", "--file", "u.bin"}, w.path);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.status == 0 ? "" : file_read);
    EXPECT_TRUE(read_file(w / "u.bin") == w.plain);
    EXPECT_EQ(list_dir(w.path), names);
  }
}

// Without unnamed files the probe of whether a new file can take the
// target's owner and mode is a hidden named file. Where it cannot be
// removed again the command fails, and what stays behind never took the
// target's owner or mode: it is the caller's alone, 0600 and empty.
TEST(CommitFails, AProbeLeftBehindIsTheCallersAlone) {
  SKIP_UNDER_VALGRIND();
  if (::geteuid() != 0) GTEST_SKIP() << "giving the target another owner needs root";
  work w;
  ASSERT_EQ(::chmod((w / "t.bin").c_str(), 0644), 0);
  ASSERT_EQ(::chown((w / "t.bin").c_str(), 4322, 4322), 0);
  const std::string before = read_file(w / "t.bin");
  const std::vector<std::string> names = list_dir(w.path);
  auto r = run_failing("tmpfile=" + std::to_string(EOPNOTSUPP) + ",unlinkat=" + std::to_string(EIO),
                       {"key.sig", "--create-user", "t.bin", "--file", "in"}, w.path);
  EXPECT_EQ(r.out, file_read);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(read_file(w / "t.bin") == before);
  int left = 0;
  for (const auto &name : list_dir(w.path)) {
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    struct stat st {};
    ASSERT_EQ(::lstat((w / name).c_str(), &st), 0);
    EXPECT_EQ(name[0], '.') << name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(st.st_size, 0) << name;
    ++left;
  }
  EXPECT_EQ(left, 1);
}

// A target with a second hard link is copied into. Where the file system
// cannot reserve room, the copy starts only when the free room is known to
// hold the result; otherwise both names keep the old bytes.
TEST(CommitFails, NoReservationTheFreeRoomDecides) {
  SKIP_UNDER_VALGRIND();
  struct Case {
    const char *name;
    int disk_kib;
    std::size_t data;
    bool fits;
  } cases[] = {
      {.name = "room for the result", .disk_kib = 1024, .data = 64 << 10, .fits = true},
      {.name = "no room for the result beside its unnamed file", .disk_kib = 256, .data = 150 << 10, .fits = false},
  };
  work w;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    small_disk disk(c.disk_kib);
    SKIP_WITHOUT(disk);
    write_file(disk / "target", previous);
    ASSERT_EQ(::link((disk / "target").c_str(), (disk / "link").c_str()), 0);
    write_file(w / "data", random_bytes(c.data, 14));
    ASSERT_EQ(run({"key.sig", "--create-user", "data.bin", "--file", "data"}, "", w.path).status, 0);
    auto r = run_failing("fallocate=" + std::to_string(EOPNOTSUPP),
                         {"key.sig", "--create-user", disk / "target", "--file", "data"}, w.path);
    EXPECT_EQ(r.out, c.fits ? "" : file_read);
    EXPECT_EQ(r.status, c.fits ? 0 : 1) << r.err;
    const std::string expected = c.fits ? read_file(w / "data.bin") : previous;
    EXPECT_TRUE(read_file(disk / "target") == expected);
    EXPECT_TRUE(read_file(disk / "link") == expected);
    EXPECT_EQ(list_dir(disk.dir), (std::vector<std::string>{"link", "target"}));
  }
}

// Sets or clears the append-only flag of a directory. Returns 0, or errno.
int set_append_only(const std::string &dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int e = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    e = errno;
  } else {
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) e = errno;
  }
  ::close(fd);
  return e;
}

// In an append-only directory a temporary could be neither renamed over the
// target nor removed: an existing target is copied into, a new one linked
// in, and nothing else appears there.
TEST(AppendOnlyDirectory, NothingIsLeftBehind) {
  // Without unnamed files the result of a copy waits in TMPDIR, and a new
  // file, which would need a name of its own first, is refused.
  const std::string no_unnamed_files = "tmpfile=" + std::to_string(EOPNOTSUPP);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    bool existing;
    std::string (*expected)(work &w);
    bool unnamed = true;  // the file system has unnamed files
  } cases[] = {
      {.name = "encryption over an existing file", .args = {"key.sig", "--create-user", "a/t", "--file", "in"},
       .existing = true, .expected = [](work &w) { return read_file(w / "u.bin"); }},
      {.name = "decryption over an existing file", .args = {"key.sig", "--user", "u.bin", "--file", "a/t"},
       .existing = true, .expected = [](work &w) { return w.plain; }},
      {.name = "encryption into a new file", .args = {"key.sig", "--create-user", "a/t", "--file", "in"},
       .existing = false, .expected = [](work &w) { return read_file(w / "u.bin"); }},
      {.name = "no unnamed files, encryption over an existing file",
       .args = {"key.sig", "--create-user", "a/t", "--file", "in"}, .existing = true,
       .expected = [](work &w) { return read_file(w / "u.bin"); }, .unnamed = false},
      {.name = "no unnamed files, encryption into a new file",
       .args = {"key.sig", "--create-user", "a/t", "--file", "in"}, .existing = false, .expected = nullptr,
       .unnamed = false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.unnamed && under_valgrind()) continue;
    work w;
    ASSERT_EQ(::mkdir((w / "a").c_str(), 0755), 0);
    if (c.existing) write_file(w / "a/t", previous, 0640);
    // A file system that has no unnamed files of its own refuses a new file
    // as the shim's refusal does.
    const auto expected = c.existing || unnamed_files_in(w / "a") ? c.expected : nullptr;
    if (int e = set_append_only(w / "a", true); e != 0)
      GTEST_SKIP() << "cannot make a directory append-only here: " << std::strerror(e);
    auto r = c.unnamed ? run(c.args, "", w.path) : run_failing(no_unnamed_files, c.args, w.path);
    set_append_only(w / "a", false);
    EXPECT_EQ(r.out, expected ? "" : file_read);
    EXPECT_EQ(r.status, expected ? 0 : 1);
    if (expected) {
      EXPECT_TRUE(read_file(w / "a/t") == expected(w));
      EXPECT_EQ(file_mode(w / "a/t"), c.existing ? 0640u : 0600u);
    }
    EXPECT_EQ(list_dir(w / "a"), expected || c.existing ? std::vector<std::string>{"t"} : std::vector<std::string>{});
  }
}

// Where the kernel cannot copy from the spool to the target (an older
// kernel, a target it cannot splice into), the spool's bytes go through the
// process; where the copy fails outright, the command fails.
TEST(KernelCopy, RefusedGivesTheSameBytesAndFailedLeavesNothing) {
  SKIP_UNDER_VALGRIND();
  auto failing = [](const char *call, int e) { return std::string(call) + "=" + std::to_string(e); };
  work w;
  const std::string data = random_bytes((3 << 20) + 5, 23);
  write_file(w / "data", data);
  ASSERT_EQ(run({"key.sig", "--create-user", "want.bin", "--file", "data"}, "", w.path).status, 0);
  const std::string want = read_file(w / "want.bin");
  struct Case {
    const char *name;
    std::string failures;
    bool fails;
  } cases[] = {
      {.name = "no copy from the spool", .failures = failing("sendfile", EINVAL), .fails = false},
      {.name = "the copy from the spool fails", .failures = failing("sendfile", EIO), .fails = true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_failing(c.failures, {"key.sig", "--create-user", "/dev/stdout", "--file", "/dev/stdin"}, w.path, data);
    EXPECT_EQ(r.status, c.fails ? 1 : 0);
    if (c.fails) {
      EXPECT_EQ(r.err, file_read);
    } else {
      EXPECT_TRUE(r.out == want);
    }
  }
}

}  // namespace
}  // namespace faults

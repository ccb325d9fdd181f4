// Full disks: /dev/full, and a small memory file system that fills up while
// a command writes. A command that cannot write its target fails with
// "File read error!", leaves an existing target as it was and leaves no
// temporary file.
#include <sys/statvfs.h>
#include <unistd.h>


#include "faults/work.h"

namespace faults {
namespace {

TEST(FullDisk, DevFullForEachCommand) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } cases[] = {
      {.name = "signature", .args = {"--sig", "/dev/full"}, .input = "key text\n",
       .out = "Signature key: " + file_read},
      {.name = "encryption", .args = {"key.sig", "--create-user", "/dev/full", "--file", "in"}, .input = "",
       .out = file_read},
      {.name = "encryption from a pipe", .args = {"key.sig", "--create-user", "/dev/full", "--file", "/dev/stdin"},
       .input = "piped data", .out = file_read},
      {.name = "typed encryption", .args = {"-t", "key.sig", "--create-user", "/dev/full", "--file", "in"},
       .input = "ann\npw\npw\n", .out = "Login: Password: Repeat password: " + file_read},
      {.name = "decryption", .args = {"key.sig", "--user", "u.bin", "--file", "/dev/full"}, .input = "",
       .out = file_read},
  };
  work w;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, c.input, w.path);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    expect_no_temporary_files(w.path);
  }
}

TEST(FullDisk, FillingUpWhileWriting) {
  struct Case {
    const char *name;
    int disk_kib;
    bool fill;  // the disk is full before the command starts
    std::vector<std::string> args;  // "@" stands for the target on the small disk
    std::string input;
    std::string out;
  } cases[] = {
      {.name = "signature file on a full disk", .disk_kib = 64, .fill = true, .args = {"--sig", "@"},
       .input = "key text\n", .out = "Signature key: " + file_read},
      {.name = "encryption of a file larger than the disk", .disk_kib = 128, .fill = false,
       .args = {"key.sig", "--create-user", "@", "--file", "big"}, .input = "", .out = file_read},
      {.name = "encryption of a pipe larger than the disk", .disk_kib = 128, .fill = false,
       .args = {"key.sig", "--create-user", "@", "--file", "/dev/stdin"}, .input = random_bytes(1 << 20, 8),
       .out = file_read},
      {.name = "decryption larger than the disk", .disk_kib = 128, .fill = false,
       .args = {"key.sig", "--user", "big.bin", "--file", "@"}, .input = "", .out = file_read},
      // Large enough to be laid in place by several workers at once.
      {.name = "encryption of a large file larger than the disk", .disk_kib = 2048, .fill = false,
       .args = {"key.sig", "--create-user", "@", "--file", "large"}, .input = "", .out = file_read},
      {.name = "decryption of a large file larger than the disk", .disk_kib = 2048, .fill = false,
       .args = {"key.sig", "--user", "large.bin", "--file", "@"}, .input = "", .out = file_read},
  };
  work w;
  write_file(w / "big", random_bytes(1 << 20, 7));
  ASSERT_EQ(run({"key.sig", "--create-user", "big.bin", "--file", "big"}, "", w.path).status, 0);
  write_file(w / "large", random_bytes(9 << 20, 9));
  ASSERT_EQ(run({"key.sig", "--create-user", "large.bin", "--file", "large"}, "", w.path).status, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    small_disk disk(c.disk_kib);
    SKIP_WITHOUT(disk);
    write_file(disk / "target", previous);
    if (c.fill) disk.fill();
    std::vector<std::string> args = c.args;
    for (auto &a : args)
      if (a == "@") a = disk / "target";
    auto r = run(args, c.input, w.path);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(disk / "target"), previous);
    expect_no_temporary_files(disk.dir);
    expect_no_temporary_files(w.path);
  }
}

// Where the request to make a result's pages present is taken for a hint
// and does nothing (as under an emulator), a result laid in place that
// outgrows the disk is still a failure reported as one, not a signal: no
// store of the program's own goes to a page that is not the file's.
TEST(FullDisk, PagesNotMadePresentAreAnErrorNotASignal) {
  SKIP_UNDER_VALGRIND();
  work w;
  write_file(w / "large", random_bytes(9 << 20, 9));
  ASSERT_EQ(run({"key.sig", "--create-user", "large.bin", "--file", "large"}, "", w.path).status, 0);
  small_disk disk(2048);
  SKIP_WITHOUT(disk);
  for (const auto &args : {std::vector<std::string>{"key.sig", "--create-user", disk / "target", "--file", "large"},
                           std::vector<std::string>{"key.sig", "--user", "large.bin", "--file", disk / "target"}}) {
    SCOPED_TRACE(args[1]);
    write_file(disk / "target", previous);
    run_result r = run_failing("populate_ignored=1", args, w.path);
    EXPECT_EQ(r.out, file_read);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(disk / "target"), previous);
    expect_no_temporary_files(disk.dir);
  }
}

// An input that fills the disk to its last page: the result needs its own
// size and no second copy, whether the input is a file or a pipe whose size
// is known only at its end, and whether the target is new or replaced.
TEST(FullDisk, TheResultAloneFits) {
  struct Case {
    const char *name;
    bool piped;
    bool existing;
  } cases[] = {
      {.name = "file input, new target", .piped = false, .existing = false},
      {.name = "pipe input, new target", .piped = true, .existing = false},
      {.name = "pipe input, existing target", .piped = true, .existing = true},
  };
  work w;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    small_disk disk(512);
    SKIP_WITHOUT(disk);
    if (c.existing) write_file(disk / "target", previous);
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(disk.dir.c_str(), &vfs), 0);
    // Room for the data, and for the header within the same last page.
    std::size_t room = static_cast<std::size_t>(vfs.f_bavail) * vfs.f_frsize;
    std::string data = random_bytes(room - 100, 11);
    write_file(w / "data", data);
    std::vector<std::string> args = {"key.sig", "--create-user", disk / "target", "--file",
                                     c.piped ? "/dev/stdin" : w / "data"};
    auto r = run(args, c.piped ? data : "", w.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(run({"key.sig", "--create-user", "data.bin", "--file", "data"}, "", w.path).status, 0);
    EXPECT_TRUE(read_file(disk / "target") == read_file(w / "data.bin"));
    expect_no_temporary_files(disk.dir);
  }
}

// A target with a second hard link is rewritten in place; when the disk
// has room for the result but not for it twice, the room reserved before
// the copy runs out first, and both names keep the old bytes.
TEST(FullDisk, CopyIntoTheFileFailsBeforeTouchingIt) {
  work w;
  small_disk disk(256);
  SKIP_WITHOUT(disk);
  write_file(disk / "target", previous);
  ASSERT_EQ(::link((disk / "target").c_str(), (disk / "link").c_str()), 0);
  write_file(w / "data", random_bytes(150 << 10, 13));
  auto r = run({"key.sig", "--create-user", disk / "target", "--file", "data"}, "", w.path);
  EXPECT_EQ(r.out, file_read);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(disk / "target"), previous);
  EXPECT_EQ(read_file(disk / "link"), previous);
  expect_no_temporary_files(disk.dir);
}

// The same small disk takes a file that fits: the failures above come from
// the space running out, not from the file system.
TEST(FullDisk, WhatFitsIsWritten) {
  work w;
  small_disk disk(128);
  SKIP_WITHOUT(disk);
  write_file(disk / "u.bin", previous);
  auto e = run({"key.sig", "--create-user", disk / "u.bin", "--file", "in"}, "", w.path);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(read_file(disk / "u.bin"), read_file(w / "u.bin"));
  auto d = run({"key.sig", "--user", disk / "u.bin", "--file", disk / "out"}, "", w.path);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(read_file(disk / "out"), w.plain);
  auto s = run({"--sig", disk / "new.sig"}, "key text\n", w.path);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(read_file(disk / "new.sig").size(), 256u);
  expect_no_temporary_files(disk.dir);
}

// A pipe into standard output waits in a spool on the memory file system;
// one that outgrows the room there goes on in /tmp, and every byte of it
// reaches the output.
TEST(FullDisk, ASpoolThatOutgrowsMemoryGoesOnInTmp) {
  if (under_valgrind()) GTEST_SKIP() << "80 MiB through the program takes minutes under valgrind";
  if (const std::string why = own_mount_namespace("/dev/shm"); !why.empty())
    GTEST_SKIP() << "cannot mount a file system here: " << why;
  if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=65m") != 0)
    GTEST_SKIP() << "cannot mount a memory file system on /dev/shm: " << std::strerror(errno);
  work w;
  const std::string data = random_bytes(80 << 20, 17);
  write_file(w / "data", data);
  ASSERT_EQ(run({"key.sig", "--create-user", "data.bin", "--file", "data"}, "", w.path).status, 0);
  before_exec = [] { ::unsetenv("TMPDIR"); };
  auto r = run({"key.sig", "--create-user", "/dev/stdout", "--file", "/dev/stdin"}, data, w.path);
  before_exec = nullptr;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == read_file(w / "data.bin"));
}

}  // namespace
}  // namespace faults

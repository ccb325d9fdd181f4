// A file past 4 GiB through both commands: every offset and length past
// what 32 bits hold, as on a 32-bit build. The input is sparse where the
// file system allows it, with marks of random bytes across the 2 GiB and
// the 4 GiB lines and at its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/files.h"
#include "support/program.h"
#include "support/suite_lock.h"

namespace {

using namespace oskel_test;

constexpr std::int64_t gib = std::int64_t{1} << 30;
constexpr std::int64_t size = 4 * gib + (3 << 20) + 5;
constexpr std::int64_t marks[] = {0, 2 * gib - 4096, 4 * gib - 4096, size - 65536};

bool write_at(int fd, const std::string &bytes, std::int64_t at) {
  return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
}

// Whether the two files hold the same bytes, read a block at a time.
bool same_bytes(const std::string &a, const std::string &b) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  while (same) {
    const ssize_t na = ::read(fa, ba.data(), ba.size()), nb = ::read(fb, bb.data(), bb.size());
    same = na == nb && na >= 0 && ba.compare(0, static_cast<std::size_t>(na), bb, 0, static_cast<std::size_t>(nb)) == 0;
    if (na <= 0) break;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

std::int64_t file_size(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Bytes free to this process in the file system that holds `dir`, or -1.
std::int64_t free_room(const std::string &dir) {
  struct statvfs fs;
  return ::statvfs(dir.c_str(), &fs) == 0 ? static_cast<std::int64_t>(fs.f_bavail) * fs.f_frsize : -1;
}

TEST(LargeFile, PastFourGiBBothWays) {
  if (under_valgrind()) GTEST_SKIP() << "4 GiB through the program takes hours under valgrind";
  if (under_emulator()) GTEST_SKIP() << "4 GiB through an emulated processor takes many minutes";
  // Another run of the suite on this machine (another build of the tree,
  // another checkout) writes as much, most likely to the same file system:
  // the runs take turns, so that the room judged free here is not taken by
  // the other while this one writes. Held until the files are gone.
  suite_lock turn("large-file", true);
  temp_dir w;
  // The user file and the decrypted file are written in full.
  const std::int64_t needed = 2 * size + gib / 4;
  if (free_room(w.path) < needed) GTEST_SKIP() << "needs " << needed / gib + 1 << " GiB free in " << w.path;
  // A writer beside the suite may still take the room meanwhile: a failed
  // run tells what was left.
  const auto left = [&w] { return std::to_string(free_room(w.path) >> 20) + " MiB free in " + w.path + " now"; };
  write_file(w / "key.sig", fixture("user/key.sig"));
  const int fd = ::open((w / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  bool written = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (unsigned i = 0; i < sizeof marks / sizeof marks[0]; ++i)
    written = written && write_at(fd, random_bytes(65536, 40 + i), marks[i]);
  ::close(fd);
  ASSERT_TRUE(written);
  ASSERT_EQ(file_size(w / "big"), size);

  auto r = run({"key.sig", "--create-user", "big.bin", "--file", "big"}, "", w.path);
  ASSERT_EQ(r.status, 0) << r.out << left();
  EXPECT_EQ(r.out, "");
  // The header tells the length in full, and the ciphertext is as long.
  const int bin = ::open((w / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(bin, 0);
  std::string header(256, '\0');
  header.resize(static_cast<std::size_t>(::read(bin, header.data(), header.size())));
  ::close(bin);
  // Login, password, then the checksum byte and the length on one line.
  const std::size_t second = header.find('\n', header.find('\n') + 1);
  ASSERT_NE(second, std::string::npos);
  const std::string length = std::to_string(size);
  EXPECT_EQ(header.substr(second + 2, length.size() + 1), length + '\n');
  EXPECT_GT(file_size(w / "big.bin"), size);

  r = run({"key.sig", "--user", "big.bin", "--file", "out"}, "", w.path);
  ASSERT_EQ(r.status, 0) << r.out << left();
  EXPECT_EQ(r.out, "");
  ::unlink((w / "big.bin").c_str());
  EXPECT_EQ(file_size(w / "out"), size);
  EXPECT_TRUE(same_bytes(w / "big", w / "out"));
}

}  // namespace

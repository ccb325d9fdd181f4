// The same inputs give the same files on every architecture. The program
// writes a signature file and user files of every path the data takes (a
// small input, several chunks carried by threads, a pipe, a result laid in
// place on a memory file system), and each is compared with the digest of
// the file the x86-64 build wrote from the same input, kept below: a build
// for a 32-bit, big-endian or other processor checks its bytes against it.
// Each user file is decrypted again as well.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/files.h"
#include "support/program.h"

namespace {

using namespace oskel_test;

// FNV-1a, 64 bits: any changed byte changes it; no adversary here.
std::string digest(const std::string &bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3u;
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, h);
  return text;
}

const std::string answers = "grace\nlong enough pass\nlong enough pass\n";

TEST(SameBytes, SignatureAndUserFilesMatchTheNativeBuild) {
  temp_dir w;
  // A key text of every byte value but the newline, three times.
  std::string key;
  for (int i = 0; i < 3; ++i)
    for (int c = 1; c < 256; ++c)
      if (c != '\n') key += static_cast<char>(c);
  ASSERT_EQ(run({"--sig", "key.sig"}, key + "\n", w.path).status, 0);
  EXPECT_EQ(digest(read_file(w / "key.sig")), "96a40a5f002b7ced");

  struct Case {
    const char *name;
    std::size_t size;
    bool piped;      // the input comes through standard input after the answers
    bool in_memory;  // the user file goes to /dev/shm
    const char *digest;
  } cases[] = {
      {"empty", 0, false, false, "83afa76bea8ab131"},
      {"one byte", 1, false, false, "1a347a6911421791"},
      {"one round of the checksum and one over", 17, false, false, "071bbe3cc914224b"},
      {"a page and one", 4097, false, false, "c99a6c27dfa6e4a6"},
      {"chunks carried by threads", (5u << 20) + 3, false, false, "b53d4132ebc3b343"},
      {"chunks from a pipe", (5u << 20) + 3, true, false, "b53d4132ebc3b343"},
      {"laid in place on a memory file system", (5u << 20) + 3, false, true, "b53d4132ebc3b343"},
  };
  struct stat shm;
  const bool have_shm = ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode);
  temp_dir memory(have_shm ? "/dev/shm" : w.path);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.in_memory && !have_shm) continue;
    const std::string plain = random_bytes(c.size, static_cast<unsigned>(c.size));
    write_file(w / "in", plain);
    const std::string user = c.in_memory ? memory / "u.bin" : w / "u.bin";
    auto enc = c.piped ? run({"-t", "key.sig", "--create-user", user, "--file", "/dev/stdin"}, answers + plain, w.path)
                       : run({"-t", "key.sig", "--create-user", user, "--file", "in"}, answers, w.path);
    ASSERT_EQ(enc.status, 0) << enc.out;
    EXPECT_EQ(digest(read_file(user)), c.digest);
    auto dec = run({"-t", "key.sig", "--user", user, "--file", "out"}, "grace\nlong enough pass\n", w.path);
    EXPECT_EQ(dec.status, 0) << dec.out;
    EXPECT_TRUE(read_file(w / "out") == plain);
  }
}

}  // namespace

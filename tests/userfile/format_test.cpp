// The user file's header in process, written and read back from any bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "userfile/format.h"

namespace {

// Checks the user file's header without running the program. Bytes go into an in-memory file,
// read_header takes the fields from it, and whatever the reader has not consumed is collected as
// the ciphertext, so the exact end of the header is tested too. The same table runs with several
// buffer sizes, because the result must not depend on where a refill falls. The other tests cover
// writing a header and the small text helpers.
struct parsed {
  std::string login, password;
  int checksum;
  std::uint64_t size;
  bool has_number;
  std::string rest;  // what the reader leaves for the ciphertext
};

parsed parse(const std::string &bytes, std::size_t buffer = 7) {
  int fd = ::memfd_create("header", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  // A small buffer makes the header cross refills.
  std::string buf(buffer, '\0');
  // The reader holds a pointer into buf, so buf has to live, at an unchanged size, until the last
  // byte has been fetched.
  oskel::user_reader r{fd, reinterpret_cast<std::uint8_t *>(buf.data()), buf.size()};
  oskel::user_header h{};
  // A malformed size still returns 0 here; it is reported through has_number instead.
  EXPECT_EQ(oskel::read_header(r, h), 0);
  parsed p{h.login, h.password, h.checksum, h.size, h.has_number, ""};
  // The remainder is drained through the same reader, because bytes already in its buffer would be
  // missed by reading the descriptor directly. A negative value marks the end.
  for (int c; (c = oskel::reader_getc(r)) >= 0;) p.rest.push_back(static_cast<char>(c));
  ::close(fd);
  return p;
}

TEST(UserHeader, ReadsEachFieldFromAnyBytes) {
  // 31 characters and the newline make 32 bytes, the most that one line takes. Of 40 x's, the
  // first 32 become the login, the other 8 with their newline the password, p the checksum, and w
  // is left where a number should be.
  const std::string l31(31, 'L'), p31(31, 'P');
  struct Case {
    const char *name;
    std::string bytes;
    parsed want;
  } cases[] = {
      {.name = "plain", .bytes = "ann\npw\n\x42" "12\nabc", .want = {"ann\n", "pw\n", 0x42, 12, true, "abc"}},
      {.name = "empty plaintext", .bytes = "ann\npw\n\xff" "0\n", .want = {"ann\n", "pw\n", 0xFF, 0, true, ""}},
      {.name = "checksum is a newline", .bytes = "a\nb\n\n5\nxyz", .want = {"a\n", "b\n", '\n', 5, true, "xyz"}},
      {.name = "checksum is a digit", .bytes = "a\nb\n" "75\nq", .want = {"a\n", "b\n", '7', 5, true, "q"}},
      {.name = "checksum is a blank", .bytes = "a\nb\n 5\nq", .want = {"a\n", "b\n", ' ', 5, true, "q"}},
      {.name = "ciphertext starts with white space", .bytes = "a\nb\nc3\n \t\nz",
       .want = {"a\n", "b\n", 'c', 3, true, " \t\nz"}},
      {.name = "only one newline consumed", .bytes = "a\nb\nc2\n\n\n", .want = {"a\n", "b\n", 'c', 2, true, "\n\n"}},
      {.name = "white space before the number", .bytes = "a\nb\nc \n\t 9\nr",
       .want = {"a\n", "b\n", 'c', 9, true, "r"}},
      {.name = "no newline after the number", .bytes = "a\nb\nc4xyz", .want = {"a\n", "b\n", 'c', 4, true, "xyz"}},
      {.name = "leading zeros", .bytes = "a\nb\nc007\n", .want = {"a\n", "b\n", 'c', 7, true, ""}},
      {.name = "longest number", .bytes = "a\nb\nc18446744073709551615\n",
       .want = {"a\n", "b\n", 'c', UINT64_MAX, true, ""}},
      {.name = "31-character lines", .bytes = l31 + "\n" + p31 + "\n" + "c1\nx",
       .want = {l31 + "\n", p31 + "\n", 'c', 1, true, "x"}},
      {.name = "a long line spills into the next", .bytes = std::string(40, 'x') + "\n" + "pw\n",
       .want = {std::string(32, 'x'), "xxxxxxxx\n", 'p', 0, false, "w\n"}},
      {.name = "ends after the password line", .bytes = "a\nb\n", .want = {"a\n", "b\n", 0xFF, 0, true, ""}},
      {.name = "ends after the checksum", .bytes = "a\nb\nc", .want = {"a\n", "b\n", 'c', 0, true, ""}},
      {.name = "ends in white space", .bytes = "a\nb\nc  \n", .want = {"a\n", "b\n", 'c', 0, true, ""}},
      {.name = "empty file", .bytes = "", .want = {"", "", 0xFF, 0, true, ""}},
      {.name = "not a number", .bytes = "a\nb\ncx12\n", .want = {"a\n", "b\n", 'c', 0, false, "x12\n"}},
      {.name = "a sign is not a number", .bytes = "a\nb\nc+12\n", .want = {"a\n", "b\n", 'c', 0, false, "+12\n"}},
      {.name = "beyond 64 bits", .bytes = "a\nb\nc18446744073709551616\n", .want = {"a\n", "b\n", 'c', 0, false, ""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Size 1 refills for each byte, 7 splits fields in the middle, and 4096 holds any of these
    // inputs whole.
    for (std::size_t buffer : {1, 7, 4096}) {
      parsed got = parse(c.bytes, buffer);
      EXPECT_EQ(got.login, c.want.login);
      EXPECT_EQ(got.password, c.want.password);
      EXPECT_EQ(got.checksum, c.want.checksum);
      EXPECT_EQ(got.has_number, c.want.has_number);
      // Without a valid number there is no ciphertext to locate, so the size and rest given in
      // those rows are not compared.
      if (c.want.has_number) {
        EXPECT_EQ(got.size, c.want.size);
        EXPECT_EQ(got.rest, c.want.rest);
      }
    }
  }
}

TEST(UserHeader, WrittenAsReadBack) {
  char out[oskel::header_max];
  // A checksum equal to the newline is written as it is, which looks like an empty line between
  // the password and the size.
  std::size_t n = oskel::format_header("alice", "1234", 0x0A, 0, out);
  EXPECT_EQ(std::string(out, n), std::string("alice\n1234\n\n0\n"));
  const std::string l31(31, 'l');
  n = oskel::format_header(l31.c_str(), l31.c_str(), 0xFF, UINT64_MAX, out);
  // The longest header fills the buffer exactly: 31 + 1 + 31 + 1 for the lines, 1 for the
  // checksum, 20 digits and a newline, 86 in all. No terminator is counted, so the text is built
  // from its length.
  EXPECT_EQ(n, oskel::header_max);
  EXPECT_EQ(std::string(out, n), l31 + "\n" + l31 + "\n\xff" "18446744073709551615\n");
}

TEST(UserHeader, TextsCompareWhole) {
  // d is a beginning of a, so a comparison that stopped at the shorter text would wrongly accept
  // it.
  char a[8] = "abc", b[8] = "abc", c[8] = "abd", d[8] = "ab";
  b[5] = 'x';  // after the terminator: not part of the text
  EXPECT_TRUE(oskel::same_text(a, b, sizeof a));
  EXPECT_FALSE(oskel::same_text(a, c, sizeof a));
  EXPECT_FALSE(oskel::same_text(a, d, sizeof a));
  // The second text is nothing but a newline and must become empty.
  char e[8] = "line\n", f[8] = "\n";
  oskel::strip_newline(e);
  oskel::strip_newline(f);
  EXPECT_STREQ(e, "line");
  EXPECT_STREQ(f, "");
}

}  // namespace

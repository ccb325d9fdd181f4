// The signature command as a user runs it: the key text typed (or piped) at
// the console, the signature file compared with tables derived by
// tests/fixtures/sig/make_tables.py.
#include <gtest/gtest.h>

#include <set>
#include <ostream>
#include <string>

#include "support/files.h"
#include "support/program.h"

namespace oskel_test {
namespace {

const std::string prompt = "Signature key: ";
const std::string fox = "The quick brown fox jumps over the lazy dog";

std::string table(const std::string &name) { return fixture("sig/" + name); }

bool is_permutation(const std::string &t) {
  return t.size() == 256 && std::set<unsigned char>(t.begin(), t.end()).size() == 256;
}

struct console_case {
  const char *name;
  std::string input;  // standard input as piped
  const char *table;  // expected signature file, from tests/fixtures/sig
  std::string out = prompt;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const console_case &c, std::ostream *os) { *os << c.name; }

class ConsoleKey : public ::testing::TestWithParam<console_case> {};

TEST_P(ConsoleKey, WritesTheTableOfTheText) {
  const console_case &c = GetParam();
  temp_dir dir;
  run_result r = run({"--sig", "key.sig"}, c.input, dir.path);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string written = read_file(dir / "key.sig");
  EXPECT_EQ(written, table(c.table));
  EXPECT_TRUE(is_permutation(written));
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"key.sig"});
}

INSTANTIATE_TEST_SUITE_P(
    cases, ConsoleKey,
    ::testing::Values(
        // The empty text and any one-character text seed 1.
        console_case{.name = "end_of_input", .input = "", .table = "empty.sig"},
        console_case{.name = "one_letter", .input = "a\n", .table = "one.sig"},
        console_case{.name = "one_other_letter", .input = "Z\n", .table = "empty.sig"},
        console_case{.name = "one_high_byte", .input = "\xff\n", .table = "empty.sig"},
        console_case{.name = "two", .input = "ok\n", .table = "two.sig"},
        // The first character has weight 0.
        console_case{.name = "two_other_first", .input = "Xk\n", .table = "two.sig"},
        console_case{.name = "ten", .input = "tenletters\n", .table = "ten.sig"},
        console_case{.name = "ten_other_first", .input = "Qenletters\n", .table = "ten.sig"},
        console_case{.name = "ten_at_end_of_input", .input = "tenletters", .table = "ten.sig"},
        console_case{.name = "only_first_line", .input = "tenletters\nok\n", .table = "ten.sig"},
        console_case{.name = "thirty_two", .input = fox.substr(0, 32) + "\n", .table = "k32.sig"},
        // Only the first 32 characters count; the rest of the line is left.
        console_case{.name = "longer_than_thirty_two", .input = fox + "\n", .table = "k32.sig"},
        console_case{.name = "thirty_two_at_end_of_input", .input = fox.substr(0, 32), .table = "k32.sig"},
        console_case{.name = "high_bytes", .input = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\xff\x80\n",
                     .table = "high.sig"},
        console_case{.name = "blanks_kept", .input = "  lead and trail  \n", .table = "blanks.sig"},
        console_case{.name = "carriage_return_kept", .input = "line\r\n", .table = "cr.sig"},
        // A zero byte ends the text where it stands.
        console_case{.name = "zero_byte_ends_text", .input = std::string("ok\0zz\n", 6), .table = "two.sig"}),
    [](const auto &info) { return std::string(info.param.name); });

// An empty key line is an error: nothing is written, and a signature file
// that is there keeps its bytes. Only the end of input gives the empty text.
TEST(SignatureCommand, EmptyKeyLineWritesNothing) {
  const std::string previous = table("ten.sig");
  struct {
    const char *name;
    std::string input;
    bool existing;
  } cases[] = {
      {.name = "new target", .input = "\n", .existing = false},
      {.name = "existing target", .input = "\n", .existing = true},
      {.name = "more lines after it", .input = "\nsecond line\n", .existing = true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    if (c.existing) write_file(dir / "key.sig", previous);
    run_result r = run({"--sig", "key.sig"}, c.input, dir.path);
    EXPECT_EQ(r.out, prompt + error_line("Key read error!"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    if (c.existing) {
      EXPECT_EQ(read_file(dir / "key.sig"), previous);
    }
    EXPECT_EQ(list_dir(dir.path), c.existing ? std::vector<std::string>{"key.sig"} : std::vector<std::string>{});
  }
}

TEST(SignatureFixtures, EveryTableIsAPermutation) {
  for (const char *name : {"empty.sig", "one.sig", "two.sig", "ten.sig", "k32.sig", "k31.sig", "high.sig",
                           "blanks.sig", "cr.sig"})
    EXPECT_TRUE(is_permutation(table(name))) << name;
  // The host's 31-byte limit must make a difference for a 32-character text.
  EXPECT_NE(table("k32.sig"), table("k31.sig"));
}

TEST(SignatureCommand, SameTextTwiceGivesTheSameFile) {
  temp_dir dir;
  ASSERT_EQ(run({"--sig", "a.sig"}, "tenletters\n", dir.path).status, 0);
  ASSERT_EQ(run({"--sig", "b.sig"}, "tenletters\n", dir.path).status, 0);
  EXPECT_EQ(read_file(dir / "a.sig"), read_file(dir / "b.sig"));
}

// Standard input closed, as under CI: the end of input, the empty text.
TEST(SignatureCommand, ClosedStdinIsEndOfInput) {
  if (under_emulator()) GTEST_SKIP() << stdin_not_closed_under_emulator;
  temp_dir dir;
  run_result r = run_without_stdin({"--sig", "key.sig"}, dir.path);
  EXPECT_EQ(r.out, prompt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "key.sig"), table("empty.sig"));
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"key.sig"});
}

}  // namespace
}  // namespace oskel_test

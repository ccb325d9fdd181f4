// Key generation in-process: the hash, the generator, the host's data key,
// and the generator state that outlives a command.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "keygen/keygen.h"
#include "oskel/oskel.h"
#include "support/files.h"

namespace oskel_test {
namespace {

const std::string fox = "The quick brown fox jumps over the lazy dog";

bool is_permutation(const std::string &t) {
  return t.size() == 256 && std::set<unsigned char>(t.begin(), t.end()).size() == 256;
}

// Generator state after the last draw of each fixture table, as
// make_tables.py wrote it to tables.txt.
std::uint64_t final_state(const std::string &name) {
  std::istringstream in(fixture("sig/tables.txt"));
  std::string file, state, text;
  while (in >> file >> state >> text)
    if (file == name) return std::stoull(state, nullptr, 16);
  ADD_FAILURE() << "no line for " << name << " in tables.txt";
  return 0;
}

TEST(Hash, KnownValues) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 1},
      {"a", 1},                       // the first byte has weight 0
      {"\xff", 1},
      {"ok", 107},                    // 1 * 'k'
      {"Xk", 107},
      {"abc", 98 + 2 * 99},
      {"tenletters", 4979},
      {fox.substr(0, 32), 47199},
      {"a\xff", 255},                 // bytes count as unsigned
  };
  for (const auto &[text, seed] : cases) EXPECT_EQ(__generate_hash(text.c_str()), seed) << text;
}

TEST(Generator, KnownValues) {
  _str_srand(1);
  EXPECT_EQ(_str_rand(), 16838u);
  EXPECT_EQ(_str_rand(), 18581535626878u);
  EXPECT_EQ(oskel::next, 1217759518843121895u);
  _str_srand(0);
  EXPECT_EQ(_str_rand(), 0u);
  EXPECT_EQ(oskel::next, 12345u);
  // The state wraps modulo 2^64 and the result is a logical shift.
  _str_srand(UINT64_MAX);
  EXPECT_EQ(_str_rand(), 281474976693817u);
  _str_srand(1);
}

TEST(Table, PermutationForManyTexts) {
  for (unsigned i = 0; i < 2000; ++i) {
    std::string text = random_bytes(i % 33, i);
    for (auto &c : text)
      if (c == '\0') c = '0';
    oskel::key_table t{};
    oskel::generate_table(text.c_str(), t);
    ASSERT_TRUE(is_permutation(std::string(t.begin(), t.end()))) << i;
  }
}

std::string api_signature(const char *datakey, std::string *out = nullptr) {
  temp_dir dir;
  __set_api_mode("login", "password", datakey);
  ::testing::internal::CaptureStdout();
  int rc = __create_sig((dir / "key.sig").c_str());
  std::fflush(stdout);
  std::string printed = ::testing::internal::GetCapturedStdout();
  __api_detach();
  EXPECT_EQ(rc, 0);
  if (out != nullptr) *out = printed;
  return read_file(dir / "key.sig");
}

// The host's data key counts up to 31 bytes, one fewer than the console's.
TEST(HostKey, LengthsAndAbsentText) {
  const std::string k31 = fox.substr(0, 31), k32 = fox.substr(0, 32), k30 = fox.substr(0, 30);
  struct host_case {
    const char *name;
    const char *datakey;
    const char *table;
  };
  for (const host_case &c : {host_case{.name = "thirty_one", .datakey = k31.c_str(), .table = "k31.sig"},
                             host_case{.name = "thirty_two_cut_to_31", .datakey = k32.c_str(), .table = "k31.sig"},
                             host_case{.name = "longer_cut_to_31", .datakey = fox.c_str(), .table = "k31.sig"},
                             host_case{.name = "ten", .datakey = "tenletters", .table = "ten.sig"},
                             host_case{.name = "high_bytes",
                                       .datakey = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\xff\x80",
                                       .table = "high.sig"},
                             host_case{.name = "empty", .datakey = "", .table = "empty.sig"},
                             // Never handed over: read as the empty text.
                             host_case{.name = "null", .datakey = nullptr, .table = "empty.sig"}}) {
    SCOPED_TRACE(c.name);
    std::string printed;
    EXPECT_EQ(api_signature(c.datakey, &printed), fixture(std::string("sig/") + c.table));
    EXPECT_EQ(printed, "") << "API mode asks nothing";
  }
  EXPECT_NE(api_signature(k30.c_str()), fixture("sig/k31.sig"));
}

TEST(HostKey, AbsentPathIsAReadError) {
  __set_api_mode("login", "password", "ok");
  ::testing::internal::CaptureStdout();
  int rc = __create_sig(nullptr);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), error_line("File read error!"));
  EXPECT_EQ(rc, 1);
  __api_detach();
}

// The generator state is module-wide: a command leaves it where its last
// draw (rejected draws included) put it, and the next command reseeds it.
TEST(Generator, StateLivesOnBetweenCommands) {
  api_signature("tenletters");
  EXPECT_EQ(oskel::next, final_state("ten.sig"));
  char prog[] = "oskel-cryptor", version[] = "-v";
  char *argv[] = {prog, version, nullptr};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(parse_file_data(2, argv), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(oskel::next, final_state("ten.sig"));
  api_signature("");
  EXPECT_EQ(oskel::next, final_state("empty.sig"));
  api_signature("ok");
  EXPECT_EQ(oskel::next, final_state("two.sig"));
}

}  // namespace
}  // namespace oskel_test

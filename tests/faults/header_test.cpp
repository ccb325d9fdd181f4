// A user file cut at every position of its header: login line, password
// line, checksum byte, size line. Each cut has one outcome, and the output
// file holds what that outcome allows.
#include "faults/work.h"

namespace faults {
namespace {

// `lines` is the file's login and password lines; what a cut leaves is
// judged as a file that ends there.
void expect_each_cut(const std::string &user_file, const std::string &lines, const std::vector<std::string> &args_head,
                     const std::string &typed, const std::string &prompts, work &w) {
  const std::size_t header = lines.size() + 1 + std::to_string(w.plain.size()).size() + 1;
  ASSERT_NE(static_cast<unsigned char>(user_file[lines.size()]), 0xFF) << "the checksum byte must tell a cut apart";
  for (std::size_t cut = 0; cut <= header; ++cut) {
    SCOPED_TRACE(cut);
    write_file(w / "cut.bin", user_file.substr(0, cut));
    write_file(w / "o", previous);
    std::vector<std::string> args = args_head;
    for (const char *a : {"--user", "cut.bin", "--file", "o"}) args.push_back(a);
    auto r = run(args, typed, w.path);
    if (cut + 1 < lines.size()) {
      // Login or password is missing or short: the owner check fails.
      EXPECT_EQ(r.out, prompts + wrong_owner);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(read_file(w / "o"), previous);
    } else if (cut <= lines.size()) {
      // Both lines are whole (the last newline may be missing): no checksum
      // byte counts as 0xFF and no size as 0, which an empty file matches.
      EXPECT_EQ(r.out, prompts);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(w / "o"), "");
    } else {
      // The checksum byte or a size without its ciphertext; the output
      // that was there is not replaced by what failed the verification.
      EXPECT_EQ(r.out, prompts + verification);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(read_file(w / "o"), previous);
    }
    expect_no_temporary_files(w.path);
  }
}

TEST(CutHeader, EachCutHasOneOutcome) {
  struct {
    const char *name;
    const char *user_file;
    std::string lines;
    std::vector<std::string> args_head;
    std::string typed, prompts;
  } cases[] = {
      {.name = "default credentials", .user_file = "u.bin", .lines = defaults, .args_head = {"key.sig"}, .typed = "",
       .prompts = ""},
      {.name = "typed credentials are asked first", .user_file = "t.bin", .lines = "ann\npw\n",
       .args_head = {"-t", "key.sig"}, .typed = "ann\npw\n", .prompts = "Login: Password: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work w;
    expect_each_cut(read_file(w / c.user_file), c.lines, c.args_head, c.typed, c.prompts, w);
  }
}

}  // namespace
}  // namespace faults

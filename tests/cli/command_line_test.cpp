// The command line as a user types it: every case runs the built program in
// a fresh directory and compares standard output, exit status and the whole
// directory afterwards, byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/program.h"

namespace oskel_test {
namespace {

// A file that must be there afterwards: its exact bytes, or nullopt when
// only its presence matters (a user file, whose bytes other tests check).
struct file_after {
  std::string name;
  std::optional<std::string> bytes;
};

struct cli_case {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  std::string out;
  int status;
  std::vector<std::pair<std::string, std::string>> before;  // files laid out first
  std::vector<file_after> after;  // the complete directory afterwards
};

std::string help() { return read_file(OSKEL_CLI_DIR "/help.txt"); }
std::string err(const std::string &m) { return error_line(m); }
std::string unknown(const std::string &arg) { return error_line("Unknown option \"" + arg + "\"!"); }
std::string table(const char *fixture_name) { return fixture(std::string("sig/") + fixture_name); }

const std::string prompt = "Signature key: ";
// The key text typed in the signature cases, and its table.
const std::string key_text = "ok\n";
const char *const key_sig = "two.sig";
const std::string some_input = "plain text to protect\n";

std::vector<cli_case> cases() {
  const std::string no_file = err("No input file!");
  const std::string no_option = err("No input option!");
  const std::string read_error = err("File read error!");
  const std::string t = table(key_sig);
  return {
      // Nothing to work on.
      {"no_arguments", {}, "", no_file, 1, {}, {}},
      {"key_alone", {"key.sig"}, "", no_option, 1, {}, {}},
      {"sig_alone", {"--sig"}, "", no_file, 1, {}, {}},
      {"t_alone", {"-t"}, "", no_file, 1, {}, {}},
      {"key_and_t", {"key.sig", "-t"}, "", no_option, 1, {}, {}},
      // A value that went to the file path is no key path.
      {"file_path_is_no_key", {"-f", "key.sig", "--sig"}, "", no_file, 1, {}, {}},
      {"user_path_is_no_key", {"--user", "key.sig", "--sig"}, "", no_file, 1, {}, {}},

      // Help and version end the scan at once; nothing after them runs.
      {"help_short", {"-h"}, "", help(), 0, {}, {}},
      {"help_long", {"--help"}, "", help(), 0, {}, {}},
      {"help_any_word", {"--hint"}, "", help(), 0, {}, {}},
      {"help_letters_after", {"-hx"}, "", help(), 0, {}, {}},
      {"help_before_unknown", {"-h", "-x"}, "", help(), 0, {}, {}},
      {"help_before_command", {"-h", "--sig", "key.sig"}, key_text, help(), 0, {}, {}},
      {"command_before_help", {"--sig", "key.sig", "--help"}, key_text, help(), 0, {}, {}},
      {"version_short", {"-v"}, "", "1.0\n", 0, {}, {}},
      {"version_long", {"--version"}, "", "1.0\n", 0, {}, {}},
      {"version_any_word", {"--verbose", "-h"}, "", "1.0\n", 0, {}, {}},
      {"version_before_command", {"key.sig", "-v", "--sig"}, key_text, "1.0\n", 0, {}, {}},

      // Unknown options are printed whole, as data.
      {"unknown_before_help", {"-x", "-h"}, "", unknown("-x"), 1, {}, {}},
      {"unknown_before_command", {"-x", "--sig", "key.sig"}, key_text, unknown("-x"), 1, {}, {}},
      {"dash_alone", {"-"}, "", unknown("-"), 1, {}, {}},
      {"two_dashes_alone", {"--"}, "", unknown("--"), 1, {}, {}},
      {"three_dashes", {"---x"}, "", unknown("---x"), 1, {}, {}},
      {"three_dashes_then_help_letter", {"---help"}, "", unknown("---help"), 1, {}, {}},
      {"letter_after_first_only", {"-xs", "key.sig"}, "", unknown("-xs"), 1, {}, {}},
      {"letters_are_case_sensitive", {"-H"}, "", unknown("-H"), 1, {}, {}},
      {"long_word_case_sensitive", {"--Sig", "key.sig"}, "", unknown("--Sig"), 1, {}, {}},
      {"format_characters_are_data", {"-%s%n%x"}, "", unknown("-%s%n%x"), 1, {}, {}},
      {"unknown_after_values", {"key.sig", "--sig", "--zap"}, key_text, unknown("--zap"), 1, {}, {}},

      // The signature command, reached through any word that begins with s.
      {"sig_short", {"-s", "key.sig"}, key_text, prompt, 0, {}, {{"key.sig", t}}},
      {"sig_key_first", {"key.sig", "--sig"}, key_text, prompt, 0, {}, {{"key.sig", t}}},
      {"sig_any_word", {"--signature", "key.sig"}, key_text, prompt, 0, {}, {{"key.sig", t}}},
      {"sig_letters_after", {"-sx", "key.sig"}, key_text, prompt, 0, {}, {{"key.sig", t}}},
      // An empty argument is a value, and no file can be written under it.
      {"empty_key_path", {"", "--sig"}, key_text, read_error, 1, {}, {}},
      // The later value replaces the earlier key path; the earlier is untouched.
      {"later_key_path_wins",
       {"input", "key.sig", "--sig"}, key_text, prompt, 0,
       {{"input", some_input}}, {{"input", some_input}, {"key.sig", t}}},
      // Signature wins over create: the user path is never opened.
      {"sig_wins_over_create",
       {"key.sig", "--sig", "--create-user", "user.bin"}, key_text, prompt, 0, {}, {{"key.sig", t}}},
      {"sig_wins_over_read",
       {"key.sig", "-u", "user.bin", "-f", "out", "-s"}, key_text, prompt, 0, {}, {{"key.sig", t}}},
      // -c and -u take the next value as user path, even after -f, and that
      // value clears both expectations, so the one after it is a key path.
      {"user_path_clears_file_expectation",
       {"-c", "-f", "user.bin", "key.sig", "-s"}, key_text, prompt, 0, {}, {{"key.sig", t}}},
      {"file_then_user_expectation",
       {"-f", "-u", "user.bin", "key.sig", "-s"}, key_text, prompt, 0, {}, {{"key.sig", t}}},
      {"values_in_turn",
       {"-f", "input", "-c", "user.bin", "key.sig", "-s"}, key_text, prompt, 0,
       {{"input", some_input}}, {{"input", some_input}, {"key.sig", t}}},
      {"second_user_path_is_consumed",
       {"key.sig", "-u", "u1.bin", "-c", "u2.bin", "-s"}, key_text, prompt, 0, {}, {{"key.sig", t}}},
      {"dash_f_then_dash_u_moves_key",
       {"key.sig", "-f", "-u", "user.bin", "out.sig", "-s"}, key_text, prompt, 0, {}, {{"out.sig", t}}},
      // -t is accepted anywhere and changes nothing for the signature command.
      {"t_first", {"-t", "--sig", "key.sig"}, key_text, prompt, 0, {}, {{"key.sig", t}}},
      {"t_between", {"--sig", "-t", "key.sig"}, key_text, prompt, 0, {}, {{"key.sig", t}}},
      {"t_last", {"--sig", "key.sig", "-t"}, key_text, prompt, 0, {}, {{"key.sig", t}}},
      {"t_any_word", {"--terminal", "--sig", "key.sig"}, key_text, prompt, 0, {}, {{"key.sig", t}}},

      // The user-file commands, as far as the choice of command and paths shows.
      // No user path and no file path: nothing can be opened, nothing is created.
      {"create_without_paths", {"key.sig", "--create-user"}, "", read_error, 1,
       {{"key.sig", t}}, {{"key.sig", t}}},
      // out.sig became the key path, and there is no file path.
      {"dash_f_then_dash_u", {"key.sig", "-f", "-u", "user.bin", "out"}, "", read_error, 1,
       {{"key.sig", t}}, {{"key.sig", t}}},
      // Create wins over read, and the later user path is the one written;
      // the input is only read.
      {"create_wins_over_read",
       {"key.sig", "--user", "u1.bin", "--create-user", "u2.bin", "--file", "input"}, "", "", 0,
       {{"key.sig", t}, {"input", some_input}},
       {{"input", some_input}, {"key.sig", t}, {"u2.bin", std::nullopt}}},
      // Read with a user file that is not there: the output is not created.
      {"read_without_user_file",
       {"key.sig", "--user", "u1.bin", "--file", "out"}, "", read_error, 1,
       {{"key.sig", t}}, {{"key.sig", t}}},
  };
}

// Test names carry the case name, not the bytes of the case.
void PrintTo(const cli_case &c, std::ostream *os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<cli_case> {};

TEST_P(CommandLine, output_status_and_files) {
  const cli_case &c = GetParam();
  temp_dir dir;
  for (const auto &[name, bytes] : c.before) write_file(dir / name, bytes);

  run_result r = run(c.args, c.input, dir.path);

  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> names;
  for (const auto &f : c.after) names.push_back(f.name);
  ASSERT_EQ(list_dir(dir.path), names);
  for (const auto &f : c.after) {
    if (f.bytes)
      EXPECT_EQ(read_file(dir / f.name), *f.bytes) << f.name;
    else
      EXPECT_FALSE(read_file(dir / f.name).empty()) << f.name;
  }
}

INSTANTIATE_TEST_SUITE_P(cases, CommandLine, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The help text is exactly eleven lines; the golden file is checked for the
// blanks the eye cannot see, so an edit of it cannot drift silently.
TEST(HelpText, golden_file_shape) {
  const std::string h = help();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = h.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(h.substr(start, at - start));
  ASSERT_EQ(start, h.size()) << "the last line ends with a newline";
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Oskel Console Cryptor V 1.0");
  EXPECT_EQ(lines[2].back(), ' ');
  EXPECT_EQ(lines[8].back(), ' ');
  for (int i : {1, 3, 5, 7, 9, 10}) EXPECT_EQ(lines[i].substr(0, 4).find_first_not_of(' '), 3u) << i;
}

// Closed standard input changes nothing for commands that read none.
TEST(CommandLineWithoutStdin, help_version_and_errors) {
  temp_dir dir;
  EXPECT_EQ(run_without_stdin({"--help"}, dir.path).out, help());
  EXPECT_EQ(run_without_stdin({"-v"}, dir.path).out, "1.0\n");
  run_result r = run_without_stdin({}, dir.path);
  EXPECT_EQ(r.out, error_line("No input file!"));
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace oskel_test

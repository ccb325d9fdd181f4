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
  std::string input{};
  std::string out;
  int status;
  std::vector<std::pair<std::string, std::string>> before{};  // files laid out first
  std::vector<file_after> after{};  // the complete directory afterwards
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
      {.name = "no_arguments", .args = {}, .out = no_file, .status = 1},
      {.name = "key_alone", .args = {"key.sig"}, .out = no_option, .status = 1},
      {.name = "sig_alone", .args = {"--sig"}, .out = no_file, .status = 1},
      {.name = "t_alone", .args = {"-t"}, .out = no_file, .status = 1},
      {.name = "key_and_t", .args = {"key.sig", "-t"}, .out = no_option, .status = 1},
      // A value that went to the file path is no key path.
      {.name = "file_path_is_no_key", .args = {"-f", "key.sig", "--sig"}, .out = no_file, .status = 1},
      {.name = "user_path_is_no_key", .args = {"--user", "key.sig", "--sig"}, .out = no_file, .status = 1},

      // Help and version end the scan at once; nothing after them runs.
      {.name = "help_short", .args = {"-h"}, .out = help(), .status = 0},
      {.name = "help_long", .args = {"--help"}, .out = help(), .status = 0},
      {.name = "help_any_word", .args = {"--hint"}, .out = help(), .status = 0},
      {.name = "help_letters_after", .args = {"-hx"}, .out = help(), .status = 0},
      {.name = "help_before_unknown", .args = {"-h", "-x"}, .out = help(), .status = 0},
      {.name = "help_before_command", .args = {"-h", "--sig", "key.sig"}, .input = key_text, .out = help(),
       .status = 0},
      {.name = "command_before_help", .args = {"--sig", "key.sig", "--help"}, .input = key_text, .out = help(),
       .status = 0},
      {.name = "version_short", .args = {"-v"}, .out = "1.0\n", .status = 0},
      {.name = "version_long", .args = {"--version"}, .out = "1.0\n", .status = 0},
      {.name = "version_any_word", .args = {"--verbose", "-h"}, .out = "1.0\n", .status = 0},
      {.name = "version_before_command", .args = {"key.sig", "-v", "--sig"}, .input = key_text, .out = "1.0\n",
       .status = 0},

      // Unknown options are printed whole, as data.
      {.name = "unknown_before_help", .args = {"-x", "-h"}, .out = unknown("-x"), .status = 1},
      {.name = "unknown_before_command", .args = {"-x", "--sig", "key.sig"}, .input = key_text, .out = unknown("-x"),
       .status = 1},
      {.name = "dash_alone", .args = {"-"}, .out = unknown("-"), .status = 1},
      {.name = "two_dashes_alone", .args = {"--"}, .out = unknown("--"), .status = 1},
      {.name = "three_dashes", .args = {"---x"}, .out = unknown("---x"), .status = 1},
      {.name = "three_dashes_then_help_letter", .args = {"---help"}, .out = unknown("---help"), .status = 1},
      {.name = "letter_after_first_only", .args = {"-xs", "key.sig"}, .out = unknown("-xs"), .status = 1},
      {.name = "letters_are_case_sensitive", .args = {"-H"}, .out = unknown("-H"), .status = 1},
      {.name = "long_word_case_sensitive", .args = {"--Sig", "key.sig"}, .out = unknown("--Sig"), .status = 1},
      {.name = "format_characters_are_data", .args = {"-%s%n%x"}, .out = unknown("-%s%n%x"), .status = 1},
      {.name = "unknown_after_values", .args = {"key.sig", "--sig", "--zap"}, .input = key_text,
       .out = unknown("--zap"), .status = 1},

      // The signature command, reached through any word that begins with s.
      {.name = "sig_short", .args = {"-s", "key.sig"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},
      {.name = "sig_key_first", .args = {"key.sig", "--sig"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},
      {.name = "sig_any_word", .args = {"--signature", "key.sig"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},
      {.name = "sig_letters_after", .args = {"-sx", "key.sig"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},
      // An empty argument is a value, and no file can be written under it.
      {.name = "empty_key_path", .args = {"", "--sig"}, .input = key_text, .out = read_error, .status = 1},
      // The later value replaces the earlier key path; the earlier is untouched.
      {.name = "later_key_path_wins",
       .args = {"input", "key.sig", "--sig"}, .input = key_text, .out = prompt, .status = 0,
       .before = {{"input", some_input}}, .after = {{"input", some_input}, {"key.sig", t}}},
      // Signature wins over create: the user path is never opened.
      {.name = "sig_wins_over_create",
       .args = {"key.sig", "--sig", "--create-user", "user.bin"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},
      {.name = "sig_wins_over_read",
       .args = {"key.sig", "-u", "user.bin", "-f", "out", "-s"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},
      // -c and -u take the next value as user path, even after -f, and that
      // value clears both expectations, so the one after it is a key path.
      {.name = "user_path_clears_file_expectation",
       .args = {"-c", "-f", "user.bin", "key.sig", "-s"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},
      {.name = "file_then_user_expectation",
       .args = {"-f", "-u", "user.bin", "key.sig", "-s"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},
      {.name = "values_in_turn",
       .args = {"-f", "input", "-c", "user.bin", "key.sig", "-s"}, .input = key_text, .out = prompt, .status = 0,
       .before = {{"input", some_input}}, .after = {{"input", some_input}, {"key.sig", t}}},
      {.name = "second_user_path_is_consumed",
       .args = {"key.sig", "-u", "u1.bin", "-c", "u2.bin", "-s"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},
      {.name = "dash_f_then_dash_u_moves_key",
       .args = {"key.sig", "-f", "-u", "user.bin", "out.sig", "-s"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"out.sig", t}}},
      // -t is accepted anywhere and changes nothing for the signature command.
      {.name = "t_first", .args = {"-t", "--sig", "key.sig"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},
      {.name = "t_between", .args = {"--sig", "-t", "key.sig"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},
      {.name = "t_last", .args = {"--sig", "key.sig", "-t"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},
      {.name = "t_any_word", .args = {"--terminal", "--sig", "key.sig"}, .input = key_text, .out = prompt, .status = 0,
       .after = {{"key.sig", t}}},

      // The user-file commands, as far as the choice of command and paths shows.
      // No user path and no file path: nothing can be opened, nothing is created.
      {.name = "create_without_paths", .args = {"key.sig", "--create-user"}, .out = read_error, .status = 1,
       .before = {{"key.sig", t}}, .after = {{"key.sig", t}}},
      // out.sig became the key path, and there is no file path.
      {.name = "dash_f_then_dash_u", .args = {"key.sig", "-f", "-u", "user.bin", "out"}, .out = read_error, .status = 1,
       .before = {{"key.sig", t}}, .after = {{"key.sig", t}}},
      // Create wins over read, and the later user path is the one written;
      // the input is only read.
      {.name = "create_wins_over_read",
       .args = {"key.sig", "--user", "u1.bin", "--create-user", "u2.bin", "--file", "input"}, .out = "", .status = 0,
       .before = {{"key.sig", t}, {"input", some_input}},
       .after = {{"input", some_input}, {"key.sig", t}, {"u2.bin", std::nullopt}}},
      // Read with a user file that is not there: the output is not created.
      {.name = "read_without_user_file",
       .args = {"key.sig", "--user", "u1.bin", "--file", "out"}, .out = read_error, .status = 1,
       .before = {{"key.sig", t}}, .after = {{"key.sig", t}}},
  };
}

// Test names carry the case name, not the bytes of the case.
void PrintTo(const cli_case &c, std::ostream *os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<cli_case> {};

TEST_P(CommandLine, OutputStatusAndFiles) {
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

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The help text is exactly eleven lines; the golden file is checked for the
// blanks the eye cannot see, so an edit of it cannot drift silently.
TEST(HelpText, GoldenFileShape) {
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
TEST(CommandLineWithoutStdin, HelpVersionAndErrors) {
  temp_dir dir;
  EXPECT_EQ(run_without_stdin({"--help"}, dir.path).out, help());
  EXPECT_EQ(run_without_stdin({"-v"}, dir.path).out, "1.0\n");
  run_result r = run_without_stdin({}, dir.path);
  EXPECT_EQ(r.out, error_line("No input file!"));
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace oskel_test

// The dialogues at a terminal: the login shows, the passwords do not, and
// the terminal is given back with echo on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/files.h"
#include "support/program.h"

namespace {

using namespace oskel_test;

TEST(Terminal, PasswordsAreHiddenAndTheLoginShows) {
  temp_dir w;
  write_file(w / "key.sig", fixture("user/key.sig"));
  write_file(w / "in", "terminal data");
  auto enc = run_pty({"-t", "key.sig", "--create-user", "u.bin", "--file", "in"},
                     {{"Login: ", "carol\n"}, {"Password: ", "hunter22\n"}, {"Repeat password: ", "hunter22\n"}},
                     w.path);
  EXPECT_EQ(enc.status, 0);
  // The terminal shows the typed login (as CR LF) and, for each hidden
  // entry, only the newline the program writes after it.
  EXPECT_EQ(enc.out, "Login: carol\r\nPassword: \r\nRepeat password: \r\n");
  EXPECT_TRUE(enc.echo_after);
  EXPECT_EQ(read_file(w / "u.bin").substr(0, 15), "carol\nhunter22\n");

  auto dec = run_pty({"-t", "key.sig", "--user", "u.bin", "--file", "out"},
                     {{"Login: ", "carol\n"}, {"Password: ", "hunter22\n"}}, w.path);
  EXPECT_EQ(dec.status, 0);
  EXPECT_EQ(dec.out, "Login: carol\r\nPassword: \r\n");
  EXPECT_TRUE(dec.echo_after);
  EXPECT_EQ(read_file(w / "out"), "terminal data");
}

TEST(Terminal, EchoComesBackAfterAFailedDialogue) {
  temp_dir w;
  write_file(w / "key.sig", fixture("user/key.sig"));
  write_file(w / "in", "x");
  auto r = run_pty({"-t", "key.sig", "--create-user", "u.bin", "--file", "in"},
                   {{"Login: ", "carol\n"}, {"Password: ", "one\n"}, {"Repeat password: ", "two\n"}}, w.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("The password was repeated incorrectly!"), std::string::npos);
  EXPECT_EQ(r.out.find("one"), std::string::npos);
  EXPECT_EQ(r.out.find("two"), std::string::npos);
  EXPECT_TRUE(r.echo_after);
  EXPECT_FALSE(file_exists(w / "u.bin"));
}

}  // namespace

namespace {

// At a terminal, with standard output redirected to a file and that file as
// the target, the prompts and the newline after each hidden entry go to the
// terminal on standard error: the file holds the plaintext alone.
TEST(Terminal, HiddenEntryNewlineStaysOffAStandardOutputTarget) {
  temp_dir w;
  write_file(w / "key.sig", fixture("user/key.sig"));
  write_file(w / "in", "terminal data");
  auto enc = run_pty({"-t", "key.sig", "--create-user", "u.bin", "--file", "in"},
                     {{"Login: ", "carol\n"}, {"Password: ", "hunter22\n"}, {"Repeat password: ", "hunter22\n"}},
                     w.path);
  ASSERT_EQ(enc.status, 0);
  const std::string out = w / "out";
  write_file(out, "");
  before_exec = [&out] {
    int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(125);
  };
  auto dec = run_pty({"-t", "key.sig", "--user", "u.bin", "--file", "/dev/stdout"},
                     {{"Login: ", "carol\n"}, {"Password: ", "hunter22\n"}}, w.path);
  before_exec = nullptr;
  EXPECT_EQ(dec.status, 0);
  EXPECT_EQ(dec.out, "Login: carol\r\nPassword: \r\n");
  EXPECT_TRUE(dec.echo_after);
  EXPECT_EQ(read_file(out), "terminal data");
}

}  // namespace

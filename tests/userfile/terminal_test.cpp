// The dialogues at a terminal: the login shows, the passwords do not, and
// the terminal is given back with echo on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/files.h"
#include "support/program.h"

namespace {

using namespace oskel_test;

// Encrypts "terminal data" for carol at a terminal, in `w`.
run_result encrypt_for_carol(const temp_dir &w) {
  write_file(w / "key.sig", fixture("user/key.sig"));
  write_file(w / "in", "terminal data");
  return run_pty({"-t", "key.sig", "--create-user", "u.bin", "--file", "in"},
                 {{"Login: ", "carol\n"}, {"Password: ", "hunter22\n"}, {"Repeat password: ", "hunter22\n"}},
                 w.path);
}

TEST(Terminal, PasswordsAreHiddenAndTheLoginShows) {
  temp_dir w;
  auto enc = encrypt_for_carol(w);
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

// At a terminal, with standard output redirected to a file and that file as
// the target, the prompts and the newline after each hidden entry go to the
// terminal on standard error: the file holds the plaintext alone.
TEST(Terminal, HiddenEntryNewlineStaysOffAStandardOutputTarget) {
  temp_dir w;
  auto enc = encrypt_for_carol(w);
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

namespace {

// The program runs as the child of a process on the same terminal that,
// once it has ended, reads the terminal's input, as the shell would next:
// it shows "[ended]", is then typed a line "END", and shows every line it
// read before that one as "[left: ...]". Its status is the program's. What
// the program left unread, and every line typed after it ended, is there
// before END, however late the program ends.
run_result run_pty_then_read(const std::vector<std::string> &args, std::vector<pty_step> steps,
                             const std::string &cwd) {
  before_exec = [] {
    pid_t program = ::fork();
    if (program == 0) return;  // goes on to start the program
    int st = 0;
    if (program < 0 || ::waitpid(program, &st, 0) != program) ::_exit(120);
    if (::write(STDOUT_FILENO, "[ended]", 7) < 0) ::_exit(121);
    std::string left = "[left: ", line;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "END") break;
      left += line + "\\n";
      line.clear();
    }
    left += "]";
    if (::write(STDOUT_FILENO, left.data(), left.size()) < 0) ::_exit(121);
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 122);
  };
  steps.push_back({"[ended]", "END\n"});
  run_result r = run_pty(args, steps, cwd);
  before_exec = nullptr;
  return r;
}

// What an answer leaves unread on its line (a key text or password longer
// than is used, a repeat read only to its first wrong character) is dropped
// before the next prompt or the end of the dialogue, so that the shell never
// shows it or runs it; a line typed ahead of time stays for the shell.
TEST(Terminal, NothingOfASecretIsLeftForTheShell) {
  temp_dir w;
  write_file(w / "key.sig", fixture("user/key.sig"));
  write_file(w / "in", "terminal data");
  ASSERT_EQ(run({"-t", "key.sig", "--create-user", "u.bin", "--file", "in"}, "carol\nhunter22\nhunter22\n", w.path).status, 0);
  const std::string long_key = "abcdefghijklmnopqrstuvwxyz012345";  // the 32 characters used
  ASSERT_EQ(run({"--sig", "ref.sig"}, long_key + "\n", w.path).status, 0);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<pty_step> steps;
    int status;
    std::string left;
  } cases[] = {
      {.name = "signature key longer than 32 characters", .args = {"--sig", "new.sig"},
       .steps = {{"Signature key: ", long_key + "6789-tail\n"}}, .status = 0, .left = "[left: ]"},
      {.name = "signature key, a line typed ahead", .args = {"--sig", "new.sig"},
       .steps = {{"Signature key: ", long_key + "6789-tail\necho next\n"}}, .status = 0,
       .left = "[left: echo next\\n]"},
      {.name = "repeat wrong from its second character",
       .args = {"-t", "key.sig", "--create-user", "t.bin", "--file", "in"},
       .steps = {{"Login: ", "carol\n"}, {"Password: ", "hunter22\n"}, {"Repeat password: ", "hXnter22-tail\n"}},
       .status = 1, .left = "[left: ]"},
      {.name = "repeat longer than the password", .args = {"-t", "key.sig", "--create-user", "t.bin", "--file", "in"},
       .steps = {{"Login: ", "carol\n"}, {"Password: ", "hunter22\n"}, {"Repeat password: ", "hunter22-tail\n"}},
       .status = 1, .left = "[left: ]"},
      {.name = "password longer than 32 bytes when reading",
       .args = {"-t", "key.sig", "--user", "u.bin", "--file", "out"},
       .steps = {{"Login: ", "carol\n"}, {"Password: ", "hunter22hunter22hunter22hunter22-tail\n"}}, .status = 1,
       .left = "[left: ]"},
      {.name = "reading, a line typed ahead", .args = {"-t", "key.sig", "--user", "u.bin", "--file", "out"},
       .steps = {{"Login: ", "carol\n"}, {"Password: ", "hunter22\necho next\n"}}, .status = 0,
       .left = "[left: echo next\\n]"},
      // The rest of an over-long password is dropped before the repeat is
      // asked for: the repeat is what was typed at it, and nothing of either
      // line reaches the shell.
      {.name = "password longer than 31 bytes when creating",
       .args = {"-t", "key.sig", "--create-user", "t.bin", "--file", "in"},
       .steps = {{"Login: ", "carol\n"},
        {"Password: ", "hunter22hunter22hunter22hunter22-tail; echo LEAKED\n"},
        {"Repeat password: ", "hunter22hunter22hunter22hunter22-tail; echo LEAKED\n"}},
       .status = 0, .left = "[left: ]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run_pty_then_read(c.args, c.steps, w.path);
    EXPECT_EQ(r.status, c.status);
    ASSERT_GE(r.out.size(), c.left.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.left.size()), c.left) << r.out;
    EXPECT_EQ(r.out.find("tail"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("LEAKED"), std::string::npos) << r.out;
    EXPECT_TRUE(r.echo_after);
  }
  EXPECT_EQ(read_file(w / "new.sig"), read_file(w / "ref.sig"));
  EXPECT_EQ(read_file(w / "out"), "terminal data");
}

// A login longer than 31 bytes (an e-mail address, say) is cut to 31 bytes
// at both dialogues, so it is stored cut and compares equal when typed the
// same way again; the passwords typed after it are taken as typed.
TEST(Terminal, ALongLoginIsCutAlikeAtBothDialogues) {
  temp_dir w;
  write_file(w / "key.sig", fixture("user/key.sig"));
  write_file(w / "in", "terminal data");
  const std::string login = "first.middle.last@mail.example.org.local";
  ASSERT_EQ(login.size(), 40u);
  auto enc = run_pty_then_read({"-t", "key.sig", "--create-user", "u.bin", "--file", "in"},
                               {{"Login: ", login + "\n"}, {"Password: ", "hunter22\n"},
                                {"Repeat password: ", "hunter22\n"}},
                               w.path);
  EXPECT_EQ(enc.status, 0) << enc.out;
  EXPECT_NE(enc.out.find("[left: ]"), std::string::npos) << enc.out;
  EXPECT_EQ(read_file(w / "u.bin").substr(0, 41), login.substr(0, 31) + "\nhunter22\n");

  auto dec = run_pty_then_read({"-t", "key.sig", "--user", "u.bin", "--file", "out"},
                               {{"Login: ", login + "\n"}, {"Password: ", "hunter22\n"}}, w.path);
  EXPECT_EQ(dec.status, 0) << dec.out;
  EXPECT_NE(dec.out.find("[left: ]"), std::string::npos) << dec.out;
  EXPECT_EQ(read_file(w / "out"), "terminal data");
}

}  // namespace

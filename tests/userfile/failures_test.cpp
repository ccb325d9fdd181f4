// How the encryption and decryption commands fail: the one line they print,
// their status, and the targets they leave exactly as they were.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "oskel_defaults.h"
#include "support/files.h"
#include "support/program.h"

namespace {

using namespace oskel_test;

// Provokes failures of both commands and compares the complete output, the exit status and the
// state of the target. Failures found before the data is decrypted must leave the target absent or
// with its old bytes. A failed verification is different, since it is known only once everything
// has been decrypted: a new output is then kept, but an existing file is not replaced. The scratch
// folder starts with a successful encryption, so u.bin is a sound user file from which the damaged
// ones are derived. The closing test starts the program itself, because it needs a standard output
// that nobody reads.
const std::string file_read = error_line("File read error!");
const std::string verification = error_line("Verification error! Request the data again.");
const std::string wrong_owner = error_line("The password or login is incorrect!");
const std::string wrong_format = error_line("The file is in the wrong format!");
// Serves both as the expected start of a user file and, in one test, as the typed answers to the
// two prompts.
const std::string defaults = std::string(OSKEL_DEFAULT_LOGIN) + "\n" + OSKEL_DEFAULT_PASSWORD + "\n";

// A scratch folder with a signature file, an input file and its user file.
struct work : temp_dir {
  // Member initializers run after the base class and before the constructor's body, so the folder
  // exists and the plaintext is filled when the body writes it. The fixed seed gives every
  // instance the same 2000 bytes.
  std::string plain = random_bytes(2000, 21);
  work() {
    write_file(*this / "key.sig", fixture("user/key.sig"));
    // One byte less than the 256 that a signature table needs.
    write_file(*this / "short.sig", fixture("user/key.sig").substr(0, 255));
    // 256 bytes that are no permutation: all zero, and one value twice.
    write_file(*this / "zero.sig", std::string(256, '\0'));
    std::string twice = fixture("user/key.sig");
    // Overwriting one entry with its neighbour repeats one value and loses another. The length
    // stays 256, so only a check of the content can refuse this file.
    twice[7] = twice[8];
    write_file(*this / "twice.sig", twice);
    write_file(*this / "in", plain);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
    // GoogleTest does not allow that in a constructor.
    EXPECT_EQ(run({"key.sig", "--create-user", "u.bin", "--file", "in"}, "", path).status, 0);
    ::mkdir((*this / "dir").c_str(), 0755);
  }
};

// One failing command: its arguments, what is typed, and everything it should print, prompts
// included. The status is not listed, as the helper below expects 1 throughout.
struct Case {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  std::string out;
};

// Runs each case twice: once with the target absent (it must stay absent)
// and once with an existing target (it must keep its bytes).
void expect_target_untouched(const std::vector<Case> &cases, const std::string &target) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool existing : {false, true}) {
      // A new folder for each run, so that nothing left by an earlier run can decide a later one.
      work w;
      if (existing) write_file(w / target, "previous bytes");
      auto r = run(c.args, c.input, w.path);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.status, 1);
      // Works in both directions: an absent target must not appear, and an existing one must not
      // vanish.
      EXPECT_EQ(file_exists(w / target), existing);
      if (existing) {
        EXPECT_EQ(read_file(w / target), "previous bytes");
      }
      auto names = list_dir(w.path);
      // Any name with a leading dot counts as a leftover; the files that the tests create
      // themselves have none.
      for (const auto &n : names) EXPECT_NE(n[0], '.') << "temporary file left: " << n;
    }
  }
}

// The rows with -t show the order of the checks. An unusable signature table prints only the error
// although answers are waiting, so it is refused before the first prompt. The mismatched password
// is noticed only after all three prompts have been printed.
TEST(EncryptionFailure, LeavesTheUserFileAsItWas) {
  expect_target_untouched(
      {
          {.name = "signature file missing", .args = {"none.sig", "--create-user", "t.bin", "--file", "in"},
           .input = "", .out = file_read},
          {.name = "signature file short", .args = {"short.sig", "--create-user", "t.bin", "--file", "in"}, .input = "",
           .out = file_read},
          {.name = "signature file all zero", .args = {"zero.sig", "--create-user", "t.bin", "--file", "in"},
           .input = "", .out = file_read},
          {.name = "signature file with a byte twice", .args = {"twice.sig", "--create-user", "t.bin", "--file", "in"},
           .input = "", .out = file_read},
          // Arguments swapped: the input named as the signature file.
          {.name = "input as the signature file", .args = {"in", "--create-user", "t.bin", "--file", "key.sig"},
           .input = "", .out = file_read},
          {.name = "no permutation, asked before the dialogue",
           .args = {"-t", "zero.sig", "--create-user", "t.bin", "--file", "in"}, .input = "ann\npw\npw\n",
           .out = file_read},
          {.name = "signature file is a directory", .args = {"dir", "--create-user", "t.bin", "--file", "in"},
           .input = "", .out = file_read},
          {.name = "input missing", .args = {"key.sig", "--create-user", "t.bin", "--file", "none"}, .input = "",
           .out = file_read},
          {.name = "input is a directory", .args = {"key.sig", "--create-user", "t.bin", "--file", "dir"}, .input = "",
           .out = file_read},
          {.name = "no input path", .args = {"key.sig", "--create-user", "t.bin"}, .input = "", .out = file_read},
          {.name = "password repeated wrongly",
           .args = {"-t", "key.sig", "--create-user", "t.bin", "--file", "in"},
           .input = "ann\npw\npx\n",
           .out = "Login: Password: Repeat password: " + error_line("The password was repeated incorrectly!")},
      },
      "t.bin");
}

TEST(EncryptionFailure, PathsThatCannotBeWritten) {
  work w;
  // A directory, a file in a folder that does not exist, and an empty path.
  for (const char *target : {"dir", "missing/t.bin", ""}) {
    SCOPED_TRACE(target);
    // Failing before any prompt: the dialogue's input is never read.
    auto r = run({"-t", "key.sig", "--create-user", target, "--file", "in"}, "ann\npw\npw\n", w.path);
    EXPECT_EQ(r.out, file_read);
    EXPECT_EQ(r.status, 1);
  }
  // The option stands last with no path after it, which must give the same error as a path that
  // cannot be written.
  auto r = run({"key.sig", "--create-user"}, "", w.path);
  EXPECT_EQ(r.out, file_read);
  EXPECT_EQ(r.status, 1);
}

TEST(EncryptionFailure, TheSignatureFileIsNeverOverwritten) {
  work w;
  // Each command gets the signature file as its target: the first as the user file to create, the
  // second as the output of a decryption.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"key.sig", "--create-user", "key.sig", "--file", "in"},
                                               std::vector<std::string>{"key.sig", "--user", "u.bin", "--file", "key.sig"}}) {
    SCOPED_TRACE(args[1]);
    auto r = run(args, "", w.path);
    EXPECT_EQ(r.out, file_read);
    EXPECT_EQ(r.status, 1);
  }
  // Both runs share one folder, so this single comparison covers them both.
  EXPECT_EQ(read_file(w / "key.sig"), fixture("user/key.sig"));
}

// The last two rows get the same message whether both credentials or only the password is wrong,
// so the output does not tell which one failed.
TEST(DecryptionFailure, LeavesTheOutputAsItWas) {
  std::string header_only = defaults;
  expect_target_untouched(
      {
          {.name = "signature file missing", .args = {"none.sig", "--user", "u.bin", "--file", "o"}, .input = "",
           .out = file_read},
          {.name = "signature file short", .args = {"short.sig", "--user", "u.bin", "--file", "o"}, .input = "",
           .out = file_read},
          {.name = "user file missing", .args = {"key.sig", "--user", "none.bin", "--file", "o"}, .input = "",
           .out = file_read},
          {.name = "user file is a directory", .args = {"key.sig", "--user", "dir", "--file", "o"}, .input = "",
           .out = file_read},
          {.name = "wrong credentials", .args = {"-t", "key.sig", "--user", "u.bin", "--file", "o"},
           .input = "ann\npw\n", .out = "Login: Password: " + wrong_owner},
          {.name = "wrong password only",
           .args = {"-t", "key.sig", "--user", "u.bin", "--file", "o"},
           .input = std::string(OSKEL_DEFAULT_LOGIN) + "\nnope\n",
           .out = "Login: Password: " + wrong_owner},
      },
      "o");
}

TEST(DecryptionFailure, WrongFormatIsJudgedAfterThePrompts) {
  struct Case {
    const char *name;
    std::string size_line;
  } cases[] = {
      {.name = "letters", .size_line = "abc\n"},
      {.name = "sign", .size_line = "-5\n"},
      {.name = "beyond 64 bits", .size_line = "99999999999999999999\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work w;
    // The letter C takes the place of the checksum byte, so the size line begins right after it.
    // For the first row the file reads ann, pw, Cabc, xyz.
    write_file(w / "bad.bin", "ann\npw\nC" + c.size_line + "xyz");
    // The typed pair matches the file, which leaves the size line as the only reason to fail.
    auto r = run({"-t", "key.sig", "--user", "bad.bin", "--file", "o"}, "ann\npw\n", w.path);
    EXPECT_EQ(r.out, "Login: Password: " + wrong_format);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(file_exists(w / "o"));
    // Without -t the default pair is compared, and ann with pw is not that pair. The format error
    // still comes out instead of the credentials error, so the format is judged first.
    auto d = run({"key.sig", "--user", "bad.bin", "--file", "o"}, "", w.path);
    EXPECT_EQ(d.out, wrong_format);
  }
}

TEST(DecryptionFailure, VerificationKeepsEveryDecryptedByte) {
  work w;
  const std::string user = read_file(w / "u.bin");
  // Ciphertext and plaintext have the same length, so what the file has beyond 2000 bytes is its
  // header, and body is the index of the first ciphertext byte.
  const std::size_t body = user.size() - w.plain.size();
  struct Case {
    const char *name;
    std::string file;
    // The output follows the ciphertext that is present, not the size in the header: 2000 bytes
    // when a byte is altered, 1999 when one is removed, 2001 when one is appended.
    std::size_t out_size;
  } cases[] = {
      {.name = "one ciphertext byte changed",
       .file = user.substr(0, body + 100) + char(user[body + 100] ^ 0x01) + user.substr(body + 101),
       .out_size = w.plain.size()},
      {.name = "last byte removed", .file = user.substr(0, user.size() - 1), .out_size = w.plain.size() - 1},
      {.name = "one byte appended", .file = user + "x", .out_size = w.plain.size() + 1},
      {.name = "checksum byte changed",
       .file = user.substr(0, defaults.size()) + char(user[defaults.size()] ^ 0x40) + user.substr(defaults.size() + 1),
       .out_size = w.plain.size()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The output of the previous row has to go before each run: a failed verification keeps an
    // existing file, so the old bytes would be read again.
    write_file(w / "damaged.bin", c.file);
    ::unlink((w / "o").c_str());
    auto r = run({"key.sig", "--user", "damaged.bin", "--file", "o"}, "", w.path);
    EXPECT_EQ(r.out, verification);
    EXPECT_EQ(r.status, 1);
    std::string out = read_file(w / "o");
    ASSERT_EQ(out.size(), c.out_size);
    std::size_t differing = 0;
    // Only the common length is compared, as the output may be one byte shorter or longer than the
    // plaintext.
    for (std::size_t i = 0; i < std::min(out.size(), w.plain.size()); ++i) differing += out[i] != w.plain[i];
    // The table moves whatever the data, so a changed byte changes only its own position.
    EXPECT_EQ(differing, std::string(c.name) == "one ciphertext byte changed" ? 1u : 0u);
  }
}

// A wrong signature file passes the owner check (the credentials are in the
// file) and fails only the verification: a new output keeps what was
// decrypted, an existing one, the user file itself included, keeps its bytes.
TEST(DecryptionFailure, WrongSignatureFileReplacesNoExistingFile) {
  std::string other = fixture("user/key.sig");
  // Swapping two entries keeps the table a permutation, so the file is accepted as a signature and
  // the mistake shows up only in the checksum.
  std::swap(other[1], other[2]);
  struct Case {
    const char *name;
    const char *target;
    bool existing;
  } cases[] = {
      {.name = "new output", .target = "o", .existing = false},
      {.name = "existing output", .target = "o", .existing = true},
      {.name = "onto the user file", .target = "u.bin", .existing = true},
      {.name = "existing output with a second link", .target = "o", .existing = true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work w;
    write_file(w / "other.sig", other);
    const std::string user = read_file(w / "u.bin");
    // u.bin already exists from the constructor, so only o has to be created here.
    if (std::string(c.target) == "o" && c.existing) write_file(w / "o", "previous bytes");
    if (std::string(c.name).find("link") != std::string::npos) {
      // Renaming a new file over o would detach it from o2, which sets this target apart from a
      // file with a single name.
      ASSERT_EQ(::link((w / "o").c_str(), (w / "o2").c_str()), 0);
    }
    // Taken after the setup and before the run. When the target is u.bin, this is the user file
    // itself.
    const std::string before = c.existing ? read_file(w / c.target) : "";
    auto r = run({"other.sig", "--user", "u.bin", "--file", c.target}, "", w.path);
    EXPECT_EQ(r.out, verification);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(w / "u.bin"), user);
    if (c.existing) {
      EXPECT_EQ(read_file(w / c.target), before);
    } else {
      // The right length with the wrong content: the decrypted bytes are kept even though the
      // table did not fit.
      EXPECT_EQ(read_file(w / c.target).size(), w.plain.size());
      EXPECT_NE(read_file(w / c.target), w.plain);
    }
    for (const auto &n : list_dir(w.path)) EXPECT_NE(n[0], '.') << "temporary file left: " << n;
  }
}

TEST(Decryption, FileEndingAfterThePasswordLineDecryptsToNothing) {
  work w;
  // With nothing after the credentials, the header reader supplies checksum 0xFF and size 0. Those
  // are the values of an empty plaintext, so the run succeeds and writes an empty file.
  write_file(w / "short.bin", defaults);
  auto r = run({"key.sig", "--user", "short.bin", "--file", "o"}, "", w.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(w / "o"), "");
}

TEST(Decryption, UserFileCutAnywhereInItsHeaderEndsInADefinedResult) {
  work w;
  std::string user = read_file(w / "u.bin");
  // The 6 bytes after the credentials are the checksum, the four digits of 2000 and the newline.
  // The loop therefore runs from an empty file to a complete header without ciphertext.
  for (std::size_t cut = 0; cut <= defaults.size() + 6; ++cut) {
    SCOPED_TRACE(cut);
    write_file(w / "cut.bin", user.substr(0, cut));
    auto r = run({"key.sig", "--user", "cut.bin", "--file", "o"}, "", w.path);
    bool ok = r.out.empty() || r.out == wrong_owner || r.out == verification;
    EXPECT_TRUE(ok) << r.out;
    // Ties the status to the message: silence must mean success, and any of the accepted errors
    // must mean 1.
    EXPECT_EQ(r.status, r.out.empty() ? 0 : 1);
  }
}

TEST(Commands, FullDiskIsAFailure) {
  work w;
  // Opening /dev/full succeeds and each write to it fails with ENOSPC, so the error appears only
  // once data is written.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"key.sig", "--create-user", "/dev/full", "--file", "in"},
                                               std::vector<std::string>{"key.sig", "--user", "u.bin", "--file", "/dev/full"}}) {
    SCOPED_TRACE(args[1]);
    auto r = run(args, "", w.path);
    EXPECT_EQ(r.out, file_read);
    EXPECT_EQ(r.status, 1);
  }
}

TEST(Commands, DefaultCredentialsWithoutPrompt) {
  work w;
  auto r = run({"key.sig", "--create-user", "v.bin", "--file", "in"}, "", w.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(w / "v.bin").substr(0, defaults.size()), defaults);
  // A file written with -t opens without it only for the default pair.
  run({"-t", "key.sig", "--create-user", "t.bin", "--file", "in"}, "ann\npw\npw\n", w.path);
  // t.bin was made with ann and pw, so the default pair used without -t must be refused.
  EXPECT_EQ(run({"key.sig", "--user", "t.bin", "--file", "o"}, "", w.path).out, wrong_owner);
  auto typed = run({"-t", "key.sig", "--user", "v.bin", "--file", "o"}, defaults, w.path);
  EXPECT_EQ(typed.out, "Login: Password: ");
  EXPECT_EQ(typed.status, 0);
  EXPECT_EQ(read_file(w / "o"), w.plain);
}

}  // namespace

namespace {

// Runs the program with standard output a pipe whose reading end is closed,
// so that its first prompt or message raises SIGPIPE.
int run_with_closed_stdout(const std::vector<std::string> &args, const std::string &cwd) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  // The reading end is closed before the program can write: closed only
  // after the fork, an early write of the program would still succeed.
  ::close(p[0]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    // Reading from /dev/null ends at once, so the program cannot wait for input from the terminal
    // that runs the tests.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // Leaving with an ordinary exit code keeps a failed setup apart from the signal that the
    // caller looks for.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char *> argv{const_cast<char *>(OSKEL_BINARY)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    // execv finds the end of the list by this null pointer. SIGPIPE is then reset before the call,
    // because an ignored signal stays ignored across exec, and the write would return an error
    // instead of ending the process.
    argv.push_back(nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(OSKEL_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The raw wait status is returned, since an exit code alone could not show death by a signal.
  return status;
}

TEST(Commands, AClosedStandardOutputLeavesNoTemporaryFile) {
  // A plain temp_dir instead of work, so that the folder holds just the two files named in the
  // final listing.
  temp_dir w;
  write_file(w / "key.sig", fixture("user/key.sig"));
  write_file(w / "in", "data");
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"--sig", "new.sig"},
           {"-t", "key.sig", "--create-user", "u.bin", "--file", "in"}}) {
    int status = run_with_closed_stdout(args, w.path);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
    // Neither new.sig nor u.bin may appear, nor a temporary file under any name.
    EXPECT_EQ(list_dir(w.path), (std::vector<std::string>{"in", "key.sig"}));
  }
}

}  // namespace

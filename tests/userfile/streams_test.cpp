// Whole-program runs in which the standard streams carry data: a file piped
// in after the answers, a target that is standard output, and standard
// descriptors that the caller closed. Each stream must carry its own bytes
// and nothing else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/program.h"

namespace {

using namespace oskel_test;

const std::string answers = "alice\npw\n";
const std::string creation_answers = answers + "pw\n";
const std::string creation_prompts = "Login: Password: Repeat password: ";
const std::string reading_prompts = "Login: Password: ";

struct work : temp_dir {
  work() { write_file(*this / "key.sig", fixture("user/key.sig")); }

  // Encrypts `plain` from a regular file with the dialogue's answers and
  // gives the user file.
  std::string user_file(const std::string &plain) {
    write_file(*this / "in", plain);
    run_result r = run({"-t", "key.sig", "--create-user", "u.bin", "--file", "in"}, creation_answers, path);
    EXPECT_EQ(r.status, 0);
    return read_file(*this / "u.bin");
  }
};

// The answers come first in the pipe and every byte after them is the
// file, whatever its size (up to one block the input is held in memory,
// beyond it the ciphertext is brought forward behind its header at the
// end); into standard output the same bytes come out. Decryption gives it
// back. Decrypting from one pipe takes the header, then the answers, then
// the ciphertext.
TEST(PipedData, EveryByteAfterTheAnswersIsTheFile) {
  for (std::size_t size : {0u, 3u, 100000u, (1u << 20) - 1, 1u << 20, (3u << 20) + 7}) {
    SCOPED_TRACE(size);
    work w;
    const std::string plain = random_bytes(size, static_cast<unsigned>(size) + 1);
    const std::string expected = w.user_file(plain);

    run_result enc = run({"-t", "key.sig", "--create-user", "piped.bin", "--file", "/dev/stdin"},
                         creation_answers + plain, w.path);
    EXPECT_EQ(enc.out, creation_prompts);
    EXPECT_EQ(enc.err, "");
    EXPECT_EQ(enc.status, 0);
    EXPECT_TRUE(read_file(w / "piped.bin") == expected);

    // From the pipe through the spool, and from the regular file read twice.
    run_result spooled = run({"-t", "key.sig", "--create-user", "/dev/stdout", "--file", "/dev/stdin"},
                             creation_answers + plain, w.path);
    EXPECT_EQ(spooled.err, creation_prompts);
    EXPECT_EQ(spooled.status, 0);
    EXPECT_TRUE(spooled.out == expected);
    run_result twice = run({"-t", "key.sig", "--create-user", "/dev/stdout", "--file", "in"}, creation_answers, w.path);
    EXPECT_EQ(twice.status, 0);
    EXPECT_TRUE(twice.out == expected);

    run_result dec = run({"-t", "key.sig", "--user", "piped.bin", "--file", "out"}, answers, w.path);
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(read_file(w / "out"), plain);

    const std::size_t header = answers.size() + 1 + std::to_string(size).size() + 1;
    run_result shared = run({"-t", "key.sig", "--user", "/dev/stdin", "--file", "shared"},
                            expected.substr(0, header) + answers + expected.substr(header), w.path);
    EXPECT_EQ(shared.out, reading_prompts);
    EXPECT_EQ(shared.status, 0);
    EXPECT_EQ(read_file(w / "shared"), plain);
  }
}

// The same bytes in a file redirected to standard input (`< file`) rather
// than piped: the dialogue takes its lines from the file, and the data (or
// the user file's ciphertext) is read on from where they end, never again
// from the file's start.
TEST(PipedData, AnswersAndDataInOneRedirectedFile) {
  work w;
  const std::string plain = random_bytes(100000, 21);
  const std::string user = w.user_file(plain);
  const std::size_t header = answers.size() + 1 + std::to_string(plain.size()).size() + 1;
  write_file(w / "enc.in", creation_answers + plain);
  write_file(w / "dec.in", user.substr(0, header) + answers + user.substr(header));
  struct {
    const char *name;
    std::vector<std::string> args;
    const char *input;
    std::string out, err, written;  // written: the bytes of "result", when it is the target
  } cases[] = {
      {"encryption into a file", {"-t", "key.sig", "-c", "result", "-f", "/dev/stdin"}, "enc.in", creation_prompts, "",
       user},
      {"encryption to standard output", {"-t", "key.sig", "-c", "/dev/stdout", "-f", "/dev/fd/0"}, "enc.in", user,
       creation_prompts, ""},
      {"decryption, the user file as standard input", {"-t", "key.sig", "-u", "/dev/stdin", "-f", "result"}, "dec.in",
       reading_prompts, "", plain},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = w / c.input;
    before_exec = [&input] {
      int fd = ::open(input.c_str(), O_RDONLY);
      if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) ::_exit(125);
    };
    run_result r = run(c.args, "", w.path);
    before_exec = nullptr;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes";
    EXPECT_EQ(r.err, c.err);
    if (!c.written.empty()) {
      EXPECT_TRUE(read_file(w / "result") == c.written);
      ::unlink((w / "result").c_str());
    }
  }
}

// While the target is standard output, the prompts and error lines of the
// command go to standard error, byte for byte as they are otherwise;
// standard output holds the target's bytes alone.
TEST(StandardOutputTarget, MessagesGoToStandardError) {
  work w;
  const std::string plain = random_bytes(5000, 3);
  const std::string user = w.user_file(plain);
  // One ciphertext byte changed: the verification fails after every byte is written.
  std::string damaged = user;
  damaged[damaged.size() - 100] ^= 0x20;
  write_file(w / "damaged.bin", damaged);
  ASSERT_EQ(run({"-t", "key.sig", "--user", "damaged.bin", "--file", "damaged.out"}, answers, w.path).status, 1);
  const std::string damaged_out = read_file(w / "damaged.out");
  const std::string ten = fixture("sig/ten.sig");

  struct {
    const char *name;
    std::vector<std::string> args;
    std::string input, out, err;
    int status;
  } cases[] = {
      {"signature", {"--sig", "/dev/stdout"}, "tenletters\n", ten, "Signature key: ", 0},
      {"signature, empty key line", {"--sig", "/dev/fd/1"}, "\n", "",
       "Signature key: " + error_line("Key read error!"), 1},
      {"encryption", {"-t", "key.sig", "-c", "/dev/stdout", "-f", "in"}, creation_answers, user, creation_prompts, 0},
      {"encryption, repeat differs", {"-t", "key.sig", "-c", "/proc/self/fd/1", "-f", "in"}, "alice\npw\npx\n", "",
       creation_prompts + error_line("The password was repeated incorrectly!"), 1},
      {"encryption, no input file", {"key.sig", "-c", "/dev/stdout", "-f", "missing"}, "", "",
       error_line("File read error!"), 1},
      {"decryption", {"-t", "key.sig", "-u", "u.bin", "-f", "/dev/stdout"}, answers, plain, reading_prompts, 0},
      {"decryption, wrong password", {"-t", "key.sig", "-u", "u.bin", "-f", "/dev/fd/1"}, "alice\nno\n", "",
       reading_prompts + error_line("The password or login is incorrect!"), 1},
      {"decryption, verification fails", {"-t", "key.sig", "-u", "damaged.bin", "-f", "/dev/stdout"}, answers,
       damaged_out, reading_prompts + error_line("Verification error! Request the data again."), 1},
      // Any other target leaves the messages on standard output.
      {"decryption to standard error", {"-t", "key.sig", "-u", "u.bin", "-f", "/dev/stderr"}, answers,
       reading_prompts, plain, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run(c.args, c.input, w.path);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(list_dir(w.path), (std::vector<std::string>{"damaged.bin", "damaged.out", "in", "key.sig", "u.bin"}));
  }
}

// Standard output redirected to a file that the command also names as its
// target: the file gets what the shell put there and the plaintext, and the
// prompts go to standard error.
TEST(StandardOutputTarget, TheSameFileByName) {
  work w;
  w.user_file("plaintext\n");
  write_file(w / "answers", answers);
  std::string script = "cd '" + w.path + "' && { echo before; '" + OSKEL_BINARY +
                       "' -t key.sig --user u.bin --file r.txt < answers; echo after; } > r.txt 2> err.txt";
  ASSERT_EQ(std::system(script.c_str()), 0);
  EXPECT_EQ(read_file(w / "r.txt"), "before\nplaintext\nafter\n");
  EXPECT_EQ(read_file(w / "err.txt"), reading_prompts);
}

// A standard descriptor closed by the caller is no place for a file: each
// command writes exactly its target, and what the closed descriptor would
// have shown goes nowhere. One run per descriptor closed.
class ClosedDescriptor : public ::testing::TestWithParam<int> {};

TEST_P(ClosedDescriptor, NoFileTakesItsPlace) {
  if (GetParam() == 2 && under_valgrind())
    GTEST_SKIP() << "valgrind cannot start a program whose standard error is closed";
  work w;
  const std::string plain = random_bytes(3000, 8);
  const std::string user = w.user_file(plain);
  ASSERT_EQ(run({"key.sig", "-c", "defaults.bin", "-f", "in"}, "", w.path).status, 0);
  const std::string defaults = read_file(w / "defaults.bin");

  struct {
    const char *name;
    int closed;
    std::vector<std::string> args;
    std::string input, out, written;
  } cases[] = {
      {"signature, no standard input", 0, {"--sig", "new"}, "", "Signature key: ", fixture("sig/empty.sig")},
      {"signature, no standard output", 1, {"--sig", "new"}, "tenletters\n", "", fixture("sig/ten.sig")},
      {"signature, no standard error", 2, {"--sig", "new"}, "tenletters\n", "Signature key: ", fixture("sig/ten.sig")},
      {"encryption, no standard input", 0, {"key.sig", "-c", "new", "-f", "in"}, "", "", defaults},
      {"encryption, no standard output", 1, {"-t", "key.sig", "-c", "new", "-f", "in"}, creation_answers, "", user},
      {"encryption, no standard error", 2, {"-t", "key.sig", "-c", "new", "-f", "in"}, creation_answers,
       creation_prompts, user},
      {"decryption, no standard input", 0, {"key.sig", "-u", "defaults.bin", "-f", "new"}, "", "", plain},
      {"decryption, no standard output", 1, {"-t", "key.sig", "-u", "u.bin", "-f", "new"}, answers, "", plain},
      {"decryption, no standard error", 2, {"-t", "key.sig", "-u", "u.bin", "-f", "new"}, answers,
       reading_prompts, plain},
  };
  for (const auto &c : cases) {
    if (c.closed != GetParam()) continue;
    SCOPED_TRACE(c.name);
    run_result r = run_with_closed(c.closed, c.args, c.input, w.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(w / "new"), c.written);
    EXPECT_EQ(list_dir(w.path), (std::vector<std::string>{"defaults.bin", "in", "key.sig", "new", "u.bin"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Standard, ClosedDescriptor, ::testing::Values(0, 1, 2),
                         [](const auto &info) { return "fd" + std::to_string(info.param); });

}  // namespace

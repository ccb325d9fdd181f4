// Whole-program runs in which the standard streams carry data: a file piped
// in after the answers, a target that is standard output, and standard
// descriptors that the caller closed. Each stream must carry its own bytes
// and nothing else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/program.h"

namespace {

using namespace oskel_test;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

const std::string answers = "alice\npw\n";
const std::string creation_answers = answers + "pw\n";
const std::string creation_prompts = "Login: Password: Repeat password: ";
const std::string reading_prompts = "Login: Password: ";

struct work : temp_dir {
  work() { write_file(*this / "key.sig", fixture("user/key.sig")); }
  explicit work(const std::string &base) : temp_dir(base) { write_file(*this / "key.sig", fixture("user/key.sig")); }

  // Encrypts `plain` from a regular file with the dialogue's answers and
  // gives the user file.
  std::string user_file(const std::string &plain) {
    write_file(*this / "in", plain);
    run_result r = run({"-t", "key.sig", "--create-user", "u.bin", "--file", "in"}, creation_answers, path);
    EXPECT_EQ(r.status, 0);
    return read_file(*this / "u.bin");
  }
};

// While alive, the programs the tests run may use the first `cpus` of the
// CPUs in `all` only.
struct on_cpus {
  on_cpus(const cpu_set_t &all, int cpus) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < cpus; ++c)
      if (CPU_ISSET(c, &all)) CPU_SET(c, &some), ++n;
    before_exec = [some] { ::sched_setaffinity(0, sizeof some, &some); };
  }
  on_cpus(const on_cpus &) = delete;
  on_cpus &operator=(const on_cpus &) = delete;
  ~on_cpus() { before_exec = nullptr; }
};

// Every way a command carries `plain` through a pipe, against the user
// file `expected` made from it as a regular file.
void check_piped_shapes(work &w, const std::string &plain, const std::string &expected) {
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

  // Into a file, and into a pipe.
  run_result dec = run({"-t", "key.sig", "--user", "piped.bin", "--file", "out"}, answers, w.path);
  EXPECT_EQ(dec.status, 0);
  EXPECT_TRUE(read_file(w / "out") == plain);
  run_result dec_piped = run({"-t", "key.sig", "--user", "piped.bin", "--file", "/dev/stdout"}, answers, w.path);
  EXPECT_EQ(dec_piped.err, reading_prompts);
  EXPECT_EQ(dec_piped.status, 0);
  EXPECT_TRUE(dec_piped.out == plain);

  const std::size_t header = answers.size() + 1 + std::to_string(plain.size()).size() + 1;
  run_result shared = run({"-t", "key.sig", "--user", "/dev/stdin", "--file", "shared"},
                          expected.substr(0, header) + answers + expected.substr(header), w.path);
  EXPECT_EQ(shared.out, reading_prompts);
  EXPECT_EQ(shared.status, 0);
  EXPECT_TRUE(read_file(w / "shared") == plain);
}

// The answers come first in the pipe and every byte after them is the
// file, whatever its size: within its first chunk (512 KiB) the input is
// held in memory; beyond it the ciphertext follows a header for a 6-digit
// size and moves on by a byte each time its size line gains a digit (at a
// million bytes, ten million and a hundred million). Into standard output the same bytes come
// out, through the spool, and a regular file read twice gives them too.
// Decryption gives the input back. Decrypting from one pipe takes the
// header, then the answers, then the ciphertext. Each shape runs on one
// CPU, on two and on all the process may use: the data path starts as many
// threads as it has CPUs. At ten million bytes the same runs on a memory
// file system too, where the pages ahead of the writes are made present
// and the moves go through mappings.
TEST(PipedData, EveryByteAfterTheAnswersIsTheFile) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const int cpus_all = CPU_COUNT(&all);
  for (std::size_t size : {0u, 1u, (1u << 19) - 1, 1u << 19, (1u << 19) + 1, 999999u, 1000000u, (1u << 20) - 1,
                           1u << 20, (1u << 20) + 1, (3u << 20) + 1, 9999999u, 10000000u, 100000001u}) {
    if (size > (3u << 20) + 1 && under_valgrind()) continue;  // minutes under valgrind
    if (size > 10000000u && sanitized) continue;  // the same moves as at ten million, at ten times the cost
    const std::string plain = random_bytes(size, static_cast<unsigned>(size) + 1);
    for (const char *base : {"", "/dev/shm"}) {
      if (*base != '\0' && (size != 10000000u || ::access(base, W_OK) != 0)) continue;
      work w = *base != '\0' ? work(base) : work();
      const std::string expected = w.user_file(plain);
      for (int cpus : {1, 2, cpus_all}) {
        if (cpus > cpus_all || (under_valgrind() && cpus != cpus_all)) continue;  // valgrind runs one thread at a time
        SCOPED_TRACE(std::to_string(size) + " bytes in '" + base + "' on " + std::to_string(cpus) + " CPUs");
        const on_cpus pinned(all, cpus);
        check_piped_shapes(w, plain, expected);
      }
    }
  }
}

// Files on a memory file system, where a result of a few chunks per CPU is
// laid into place by all workers at once: encryption of a regular file
// gives the user file that the same bytes through a pipe give, and
// decryption gives the input back, into a new file and over an existing
// one, with three CPUs and all, at sizes around where that starts.
TEST(FilesInMemory, LaidInPlaceAsWritten) {
  if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no writable /dev/shm here";
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const int cpus_all = CPU_COUNT(&all);
  for (std::size_t size : {(3u << 20) - 1, 3u << 20, (4u << 20) - 1, 4u << 20, (4u << 20) + 1, 10000001u}) {
    if (under_valgrind() && size != (4u << 20)) continue;  // minutes each under valgrind
    work w("/dev/shm");
    const std::string plain = random_bytes(size, static_cast<unsigned>(size) + 5);
    run_result piped = run({"-t", "key.sig", "--create-user", "piped.bin", "--file", "/dev/stdin"},
                           creation_answers + plain, w.path);
    ASSERT_EQ(piped.status, 0);
    const std::string expected = read_file(w / "piped.bin");
    write_file(w / "in", plain);
    for (int cpus : {3, cpus_all}) {
      if (cpus > cpus_all || (under_valgrind() && cpus != cpus_all)) continue;
      SCOPED_TRACE(std::to_string(size) + " bytes on " + std::to_string(cpus) + " CPUs");
      const on_cpus pinned(all, cpus);
      EXPECT_EQ(run({"-t", "key.sig", "--create-user", "u.bin", "--file", "in"}, creation_answers, w.path).status, 0);
      EXPECT_TRUE(read_file(w / "u.bin") == expected);
      ::unlink((w / "out").c_str());
      EXPECT_EQ(run({"-t", "key.sig", "--user", "u.bin", "--file", "out"}, answers, w.path).status, 0);
      EXPECT_TRUE(read_file(w / "out") == plain);
      write_file(w / "out", "an older file");
      EXPECT_EQ(run({"-t", "key.sig", "--user", "u.bin", "--file", "out"}, answers, w.path).status, 0);
      EXPECT_TRUE(read_file(w / "out") == plain);
    }
  }
}

// A regular file that holds more than its size says (the kernel's files
// under /proc say 0): the header is written for the size it had, and the
// ciphertext moves on by the digits the true size line gains, so that the
// user file is the one its bytes give from an ordinary file.
TEST(RegularInput, LongerThanItsSizeSays) {
  work w;
  const std::string plain = read_file("/proc/version");
  ASSERT_FALSE(plain.empty());
  const std::string expected = w.user_file(plain);
  run_result enc = run({"-t", "key.sig", "--create-user", "v.bin", "--file", "/proc/version"}, creation_answers, w.path);
  EXPECT_EQ(enc.status, 0);
  EXPECT_TRUE(read_file(w / "v.bin") == expected);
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
      {.name = "encryption into a file", .args = {"-t", "key.sig", "-c", "result", "-f", "/dev/stdin"},
       .input = "enc.in", .out = creation_prompts, .err = "", .written = user},
      {.name = "encryption to standard output", .args = {"-t", "key.sig", "-c", "/dev/stdout", "-f", "/dev/fd/0"},
       .input = "enc.in", .out = user, .err = creation_prompts, .written = ""},
      {.name = "decryption, the user file as standard input",
       .args = {"-t", "key.sig", "-u", "/dev/stdin", "-f", "result"}, .input = "dec.in", .out = reading_prompts,
       .err = "", .written = plain},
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
      {.name = "signature", .args = {"--sig", "/dev/stdout"}, .input = "tenletters\n", .out = ten,
       .err = "Signature key: ", .status = 0},
      {.name = "signature, empty key line", .args = {"--sig", "/dev/fd/1"}, .input = "\n", .out = "",
       .err = "Signature key: " + error_line("Key read error!"), .status = 1},
      {.name = "encryption", .args = {"-t", "key.sig", "-c", "/dev/stdout", "-f", "in"}, .input = creation_answers,
       .out = user, .err = creation_prompts, .status = 0},
      {.name = "encryption, repeat differs", .args = {"-t", "key.sig", "-c", "/proc/self/fd/1", "-f", "in"},
       .input = "alice\npw\npx\n", .out = "",
       .err = creation_prompts + error_line("The password was repeated incorrectly!"), .status = 1},
      {.name = "encryption, no input file", .args = {"key.sig", "-c", "/dev/stdout", "-f", "missing"}, .input = "",
       .out = "", .err = error_line("File read error!"), .status = 1},
      {.name = "decryption", .args = {"-t", "key.sig", "-u", "u.bin", "-f", "/dev/stdout"}, .input = answers,
       .out = plain, .err = reading_prompts, .status = 0},
      {.name = "decryption, wrong password", .args = {"-t", "key.sig", "-u", "u.bin", "-f", "/dev/fd/1"},
       .input = "alice\nno\n", .out = "", .err = reading_prompts + error_line("The password or login is incorrect!"),
       .status = 1},
      {.name = "decryption, verification fails", .args = {"-t", "key.sig", "-u", "damaged.bin", "-f", "/dev/stdout"},
       .input = answers, .out = damaged_out,
       .err = reading_prompts + error_line("Verification error! Request the data again."), .status = 1},
      // Any other target leaves the messages on standard output.
      {.name = "decryption to standard error", .args = {"-t", "key.sig", "-u", "u.bin", "-f", "/dev/stderr"},
       .input = answers, .out = reading_prompts, .err = plain, .status = 0},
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
  if (GetParam() == 0 && under_emulator()) GTEST_SKIP() << stdin_not_closed_under_emulator;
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
      {.name = "signature, no standard input", .closed = 0, .args = {"--sig", "new"}, .input = "",
       .out = "Signature key: ", .written = fixture("sig/empty.sig")},
      {.name = "signature, no standard output", .closed = 1, .args = {"--sig", "new"}, .input = "tenletters\n",
       .out = "", .written = fixture("sig/ten.sig")},
      {.name = "signature, no standard error", .closed = 2, .args = {"--sig", "new"}, .input = "tenletters\n",
       .out = "Signature key: ", .written = fixture("sig/ten.sig")},
      {.name = "encryption, no standard input", .closed = 0, .args = {"key.sig", "-c", "new", "-f", "in"}, .input = "",
       .out = "", .written = defaults},
      {.name = "encryption, no standard output", .closed = 1, .args = {"-t", "key.sig", "-c", "new", "-f", "in"},
       .input = creation_answers, .out = "", .written = user},
      {.name = "encryption, no standard error", .closed = 2, .args = {"-t", "key.sig", "-c", "new", "-f", "in"},
       .input = creation_answers, .out = creation_prompts, .written = user},
      {.name = "decryption, no standard input", .closed = 0, .args = {"key.sig", "-u", "defaults.bin", "-f", "new"},
       .input = "", .out = "", .written = plain},
      {.name = "decryption, no standard output", .closed = 1, .args = {"-t", "key.sig", "-u", "u.bin", "-f", "new"},
       .input = answers, .out = "", .written = plain},
      {.name = "decryption, no standard error", .closed = 2, .args = {"-t", "key.sig", "-u", "u.bin", "-f", "new"},
       .input = answers, .out = reading_prompts, .written = plain},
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

// Paths that name the program's own standard streams where those cannot
// serve: a stream that was closed when the command started (it stands on
// /dev/null only so that no file takes its place), and a pipe named for the
// other direction, which would have the program feed or drain itself and
// wait for ever. Each is refused with "File read error!" and nothing is
// written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "oskel/oskel.h"
#include "support/files.h"
#include "support/program.h"

namespace {

using namespace oskel_test;

const std::string file_read = error_line("File read error!");
const std::string previous = "previous bytes";

// A signature file, an input, its user file under the default credentials,
// and "e.bin" and "o", two earlier files that a command could overwrite.
struct work : temp_dir {
  std::string plain = random_bytes(2000, 41);
  work() {
    write_file(*this / "key.sig", fixture("user/key.sig"));
    write_file(*this / "in", plain);
    EXPECT_EQ(run({"key.sig", "-c", "u.bin", "-f", "in"}, "", path).status, 0);
    write_file(*this / "e.bin", previous);
    write_file(*this / "o", previous);
  }
};

// The path `form` spells for descriptor `fd` (0, 1 or 2): "%s" stands for
// its name in /dev, "%d" for its number; "%link" and "%proclink" are a link
// in `w` to /dev/stdX and to /proc/self/fd/N.
std::string spelled(const std::string &form, int fd, const work &w) {
  const char *streams[] = {"stdin", "stdout", "stderr"};
  std::string path = form;
  if (form == "%link" || form == "%proclink") {
    const std::string to =
        form == "%link" ? std::string("/dev/") + streams[fd] : "/proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(::symlink(to.c_str(), (w / "link").c_str()), 0);
    return "link";
  }
  if (auto at = path.find("%s"); at != std::string::npos) return path.replace(at, 2, streams[fd]);
  return path.replace(path.find("%d"), 2, std::to_string(fd));
}

// Every spelling of a closed stream, in every role that opens a path, is an
// error: a closed stream is known by what the kernel resolves the path to,
// never by its text. Each canonical name, other spellings of it and a link
// to it are tried in every role. The error line goes where messages go:
// nowhere when that is the closed standard output, standard error while the
// target is standard output.
TEST(ClosedStreamAsPath, IsAnErrorHoweverSpelled) {
  const std::vector<std::string> spellings[] = {
      {"/dev/%s", "/dev/fd/%d", "/proc/self/fd/%d", "/proc/thread-self/fd/%d"},
      {"/dev/./%s", "//dev//%s", "/dev/../dev/%s", "%link"},
      {"/dev/fd//%d", "/dev/fd/../fd/%d", "/proc/self/../self/fd/%d", "/proc/self/task/../fd/%d",
       "/proc/thread-self/../../fd/%d", "%proclink"},
  };
  struct role {
    int closed;
    std::vector<std::string> args;  // "P" is the path
    std::string out, err;
  } roles[] = {
      {.closed = 0, .args = {"--sig", "P"}, .out = file_read, .err = ""},
      {.closed = 0, .args = {"P", "-c", "e.bin", "-f", "in"}, .out = file_read, .err = ""},
      {.closed = 0, .args = {"key.sig", "-c", "e.bin", "-f", "P"}, .out = file_read, .err = ""},
      {.closed = 0, .args = {"key.sig", "-u", "P", "-f", "o"}, .out = file_read, .err = ""},
      {.closed = 0, .args = {"key.sig", "-u", "u.bin", "-f", "P"}, .out = file_read, .err = ""},
      {.closed = 1, .args = {"--sig", "P"}, .out = "", .err = file_read},
      {.closed = 1, .args = {"key.sig", "-c", "P", "-f", "in"}, .out = "", .err = file_read},
      {.closed = 1, .args = {"key.sig", "-c", "e.bin", "-f", "P"}, .out = "", .err = ""},
      {.closed = 1, .args = {"key.sig", "-u", "u.bin", "-f", "P"}, .out = "", .err = file_read},
      {.closed = 1, .args = {"key.sig", "-u", "P", "-f", "o"}, .out = "", .err = ""},
      {.closed = 2, .args = {"--sig", "P"}, .out = file_read, .err = ""},
      {.closed = 2, .args = {"P", "-c", "e.bin", "-f", "in"}, .out = file_read, .err = ""},
      {.closed = 2, .args = {"key.sig", "-c", "P", "-f", "in"}, .out = file_read, .err = ""},
      {.closed = 2, .args = {"key.sig", "-u", "u.bin", "-f", "P"}, .out = file_read, .err = ""},
  };
  int tried = 0;
  bool stdin_left_out = false;
  for (const auto &r : roles) {
    if (r.closed == 2 && under_valgrind()) continue;  // valgrind needs standard error
    if (r.closed == 0 && under_emulator()) {
      stdin_left_out = true;
      continue;
    }
    const std::string fd = std::to_string(r.closed);
    for (const auto &group : spellings)
      for (const auto &form : group) {
        // Under valgrind each run takes a second: every spelling once, in turns of roles.
        if (under_valgrind() && tried++ % 4 != 0) continue;
        work w;
        const std::string path = spelled(form, r.closed, w);
        std::vector<std::string> args = r.args;
        std::replace(args.begin(), args.end(), std::string("P"), path);
        std::string trace = "fd " + fd + " closed:";
        for (const auto &a : args) trace += " " + a;
        SCOPED_TRACE(trace);
        const std::vector<std::string> names = list_dir(w.path);
        const std::string user = read_file(w / "u.bin");
        run_result got = run_with_closed(r.closed, args, "key text\n", w.path);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, r.out);
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(list_dir(w.path), names);
        EXPECT_EQ(read_file(w / "e.bin"), previous);
        EXPECT_EQ(read_file(w / "o"), previous);
        EXPECT_EQ(read_file(w / "u.bin"), user);
      }
  }
  if (stdin_left_out) GTEST_SKIP() << "descriptor 0 closed: " << stdin_not_closed_under_emulator;
}

// What the caller itself put on a standard descriptor is used as ever, even
// /dev/null; only a descriptor the program found closed is refused.
TEST(ClosedStreamAsPath, ACallersOwnDevNullIsWritten) {
  work w;
  before_exec = [] {
    int fd = ::open("/dev/null", O_WRONLY);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(125);
  };
  run_result r = run({"key.sig", "-u", "u.bin", "-f", "/dev/stdout"}, "", w.path);
  before_exec = nullptr;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// A descriptor the caller did not hand over names nothing, although the
// program has opened one of that number itself for the command (its
// signature file, the target's directory, the target): as for the shell's
// `cat /dev/fd/3`, the path leads to no file. One the caller did hand over
// is read as ever.
TEST(DescriptorAsPath, OnlyTheCallersAreFiles) {
  work w;
  // Whatever the test itself has open there is not handed on.
  before_exec = [] {
    for (int fd = 3; fd <= 8; ++fd) ::close(fd);
  };
  for (const char *spelling : {"/dev/fd/", "/proc/self/fd/", "/proc/self/../self/fd/"}) {
    for (int fd = 3; fd <= 8; ++fd) {
      const std::string path = spelling + std::to_string(fd);
      write_file(w / "e.bin", previous);
      run_result r = run({"key.sig", "-c", "e.bin", "-f", path}, "", w.path);
      EXPECT_EQ(r.status, 1) << path;
      EXPECT_EQ(r.out, file_read) << path;
      EXPECT_EQ(read_file(w / "e.bin"), previous) << path;
    }
  }
  const std::string in = w / "in";
  before_exec = [in] {
    for (int fd = 3; fd <= 8; ++fd) ::close(fd);
    int fd = ::open(in.c_str(), O_RDONLY);
    if (fd < 0 || ::dup2(fd, 3) < 0) ::_exit(125);
  };
  run_result r = run({"key.sig", "-c", "e.bin", "-f", "/dev/fd/3"}, "", w.path);
  before_exec = nullptr;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(w / "e.bin"), read_file(w / "u.bin"));
}

// A host's standard output is judged at each call: closed at one call, it
// is refused there; a pipe the host puts there before the next is written.
TEST(ClosedStreamAsPath, AHostCallJudgesItAfresh) {
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(result[0]);
    __set_api_mode("login", "password", "host key");
    ::close(STDOUT_FILENO);
    const char refused = static_cast<char>('0' + __create_sig("/dev/stdout"));
    int table[2];
    if (::pipe(table) != 0 || ::dup2(table[1], STDOUT_FILENO) != STDOUT_FILENO) ::_exit(125);
    ::close(table[1]);
    const char written = static_cast<char>('0' + __create_sig("/dev/stdout"));
    ::close(STDOUT_FILENO);
    char bytes[512];
    const ssize_t got = ::read(table[0], bytes, sizeof bytes);
    const char size_ok = got == 256 ? 'y' : 'n';
    const char again = static_cast<char>('0' + __create_sig("/dev/fd/1"));
    const char report[] = {refused, written, size_ok, again};
    ::_exit(::write(result[1], report, sizeof report) == sizeof report ? 0 : 125);
  }
  ::close(result[1]);
  char report[5] = {};
  EXPECT_EQ(::read(result[0], report, 4), 4);
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Closed: refused; a pipe: 256 bytes written; closed again: refused.
  EXPECT_STREQ(report, "10y1");
}

// A pipe named for the other direction: the signature target or the output
// on the pipe standard input reads, an input on the pipe standard output or
// error writes. Each is refused before any prompt and the run ends at once;
// the alarm ends a run that would wait for ever, so that the test fails
// instead of hanging.
TEST(WrongWayPipe, IsRefusedAtTheOpening) {
  struct {
    std::vector<std::string> args;
    std::string input;
    std::string out, err;
  } cases[] = {
      {.args = {"--sig", "/dev/stdin"}, .input = "x", .out = file_read, .err = ""},
      {.args = {"-t", "--sig", "/proc/self/fd/0"}, .input = "key text\n", .out = file_read, .err = ""},
      {.args = {"-t", "key.sig", "-u", "t.bin", "-f", "/dev/stdin"}, .input = "ann\npw\n", .out = file_read, .err = ""},
      {.args = {"-t", "key.sig", "-c", "/dev/fd/0", "-f", "in"}, .input = "ann\npw\npw\n", .out = file_read, .err = ""},
      {.args = {"key.sig", "-u", "/dev/stdout", "-f", "o"}, .input = "", .out = file_read, .err = ""},
      {.args = {"/dev/stdout", "-u", "u.bin", "-f", "o"}, .input = "", .out = file_read, .err = ""},
      {.args = {"key.sig", "-c", "e.bin", "-f", "/dev/stdout"}, .input = "", .out = file_read, .err = ""},
      {.args = {"key.sig", "-c", "e.bin", "-f", "/proc/self/fd/2"}, .input = "", .out = file_read, .err = ""},
  };
  for (const auto &c : cases) {
    std::string trace;
    for (const auto &a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    work w;
    ASSERT_EQ(run({"-t", "key.sig", "-c", "t.bin", "-f", "in"}, "ann\npw\npw\n", w.path).status, 0);
    const std::vector<std::string> names = list_dir(w.path);
    before_exec = [] { ::alarm(under_valgrind() ? 60 : 5); };
    run_result r = run(c.args, c.input, w.path);
    before_exec = nullptr;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(list_dir(w.path), names);
    EXPECT_EQ(read_file(w / "e.bin"), previous);
    EXPECT_EQ(read_file(w / "o"), previous);
  }
}

}  // namespace

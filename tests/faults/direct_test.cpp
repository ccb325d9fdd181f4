// Targets written directly, through standard output or error: a file that
// is also one of the command's inputs is refused before anything is
// written; a regular input is read twice instead of waiting in a spool
// file, and only an input read once (a pipe) needs a spool.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "faults/work.h"

namespace faults {
namespace {

// Runs with standard output or error appended to `file`, as `>> file` or
// `2>> file` would, and with TMPDIR set to `tmpdir` where given.
run_result run_redirected(const std::vector<std::string> &args, const std::string &cwd, int stream,
                          const std::string &file, const char *tmpdir = nullptr) {
  before_exec = [&] {
    if (!file.empty()) {
      int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0 || ::dup2(fd, stream) < 0) ::_exit(125);
    }
    if (tmpdir != nullptr) ::setenv("TMPDIR", tmpdir, 1);
    // A command that fed its own input would grow the file without end.
    struct rlimit cap {8 << 20, 8 << 20};
    ::setrlimit(RLIMIT_FSIZE, &cap);
  };
  run_result r = run(args, "", cwd);
  before_exec = nullptr;
  return r;
}

TEST(DirectTarget, SameFileAsAnInputIsRefused) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int stream;        // the standard stream appended to the input
    const char *file;  // the input it is appended to
  } cases[] = {
      {.name = "decryption to standard output, appended to the user file",
       .args = {"key.sig", "--user", "u.bin", "--file", "/dev/stdout"}, .stream = STDOUT_FILENO, .file = "u.bin"},
      {.name = "decryption to the user file's name, standard output appended to it",
       .args = {"key.sig", "--user", "u.bin", "--file", "u.bin"}, .stream = STDOUT_FILENO, .file = "u.bin"},
      {.name = "decryption to standard error, appended to the user file",
       .args = {"key.sig", "--user", "u.bin", "--file", "/dev/stderr"}, .stream = STDERR_FILENO, .file = "u.bin"},
      {.name = "decryption to /proc/self/fd/1, appended to the user file",
       .args = {"key.sig", "--user", "u.bin", "--file", "/proc/self/fd/1"}, .stream = STDOUT_FILENO, .file = "u.bin"},
      {.name = "encryption to standard output, appended to the input",
       .args = {"key.sig", "--create-user", "/dev/stdout", "--file", "in"}, .stream = STDOUT_FILENO, .file = "in"},
      {.name = "encryption to standard error, appended to the signature file",
       .args = {"key.sig", "--create-user", "/dev/stderr", "--file", "in"}, .stream = STDERR_FILENO, .file = "key.sig"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work w;
    const std::string before = read_file(w / c.file);
    auto r = run_redirected(c.args, w.path, c.stream, w / c.file);
    EXPECT_EQ(r.status, 1);
    // The error line goes where messages go (standard error while the
    // target is standard output); when that is the same file it follows the
    // untouched bytes, and nothing else does.
    std::string after = read_file(w / c.file);
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(after.substr(0, before.size()) == before);
    std::string shown = r.out + r.err + after.substr(before.size());
    EXPECT_EQ(shown, file_read);
    expect_no_temporary_files(w.path);
  }
}

// A descriptor the caller opened on a regular file and passed as /dev/fd/3
// or /proc/self/fd/3 is written as the shell opened it: appended after what
// the file holds, into the very file even once its name is gone, and not at
// all when it was opened for reading or is one of the command's inputs.
TEST(DirectTarget, DescriptorPassedByTheCaller) {
  const std::string log = "an earlier line\n";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *file;  // what descriptor 3 is open on
    int flags;
    bool unlinked;     // the name is removed once the descriptor is open
    int status;
    std::string (*expected)(work &w, const std::string &before);  // the file's bytes after
  } cases[] = {
      {.name = "decryption, appended to a log", .args = {"key.sig", "--user", "u.bin", "--file", "/dev/fd/3"},
       .file = "log", .flags = O_WRONLY | O_APPEND, .unlinked = false, .status = 0,
       .expected = [](work &w, const std::string &before) { return before + w.plain; }},
      {.name = "encryption, appended to a log", .args = {"key.sig", "--create-user", "/proc/self/fd/3", "--file", "in"},
       .file = "log", .flags = O_WRONLY | O_APPEND, .unlinked = false, .status = 0,
       .expected = [](work &w, const std::string &before) { return before + read_file(w / "u.bin"); }},
      {.name = "decryption into a file whose name is gone",
       .args = {"key.sig", "--user", "u.bin", "--file", "/dev/fd/3"}, .file = "log", .flags = O_WRONLY | O_APPEND,
       .unlinked = true, .status = 0, .expected = [](work &w, const std::string &before) { return before + w.plain; }},
      {.name = "decryption, the descriptor open for reading",
       .args = {"key.sig", "--user", "u.bin", "--file", "/dev/fd/3"}, .file = "log", .flags = O_RDONLY,
       .unlinked = false, .status = 1, .expected = [](work &, const std::string &before) { return before; }},
      {.name = "decryption, appended to the user file", .args = {"key.sig", "--user", "u.bin", "--file", "/dev/fd/3"},
       .file = "u.bin", .flags = O_WRONLY | O_APPEND, .unlinked = false, .status = 1,
       .expected = [](work &, const std::string &before) { return before; }},
      {.name = "encryption, appended to the input",
       .args = {"key.sig", "--create-user", "/proc/self/fd/3", "--file", "in"}, .file = "in",
       .flags = O_WRONLY | O_APPEND, .unlinked = false, .status = 1,
       .expected = [](work &, const std::string &before) { return before; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work w;
    write_file(w / "log", log);
    const std::string before = read_file(w / c.file);
    const std::vector<std::string> names = list_dir(w.path);
    // The file is read back through a descriptor of the test's own, which
    // outlives its name.
    int keep = ::open((w / c.file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    before_exec = [&] {
      int fd = ::open((w / c.file).c_str(), c.flags);
      if (fd < 0 || ::dup2(fd, 3) != 3 || (c.unlinked && ::unlink((w / c.file).c_str()) != 0)) ::_exit(125);
    };
    auto r = run(c.args, "", w.path);
    before_exec = nullptr;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.status == 0 ? "" : file_read);
    std::string after;
    char buf[65536];
    for (ssize_t got; (got = ::pread(keep, buf, sizeof buf, static_cast<off_t>(after.size()))) > 0;)
      after.append(buf, static_cast<std::size_t>(got));
    ::close(keep);
    EXPECT_TRUE(after == c.expected(w, before)) << after.size() << " bytes";
    std::vector<std::string> now = names;
    if (c.unlinked) now.erase(std::find(now.begin(), now.end(), c.file));
    EXPECT_EQ(list_dir(w.path), now);
  }
}

// A standard stream on a socket (as a host that talks to its children over
// socket pairs gives them) cannot be opened again by name: /dev/stdin and
// /dev/stdout are read and written through the descriptor itself.
TEST(DirectTarget, StandardStreamOnASocket) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int stream;                                // the standard stream put on the socket
    std::string (*fed)(work &w);               // what the test sends into the socket first
    std::string (*expected)(work &w);          // what the program sends back, or the file "o" holds
  } cases[] = {
      {.name = "decryption to standard output", .args = {"key.sig", "--user", "u.bin", "--file", "/dev/stdout"},
       .stream = STDOUT_FILENO, .fed = nullptr, .expected = [](work &w) { return w.plain; }},
      {.name = "encryption to standard output", .args = {"key.sig", "--create-user", "/dev/fd/1", "--file", "in"},
       .stream = STDOUT_FILENO, .fed = nullptr, .expected = [](work &w) { return read_file(w / "u.bin"); }},
      {.name = "encryption of standard input", .args = {"key.sig", "--create-user", "o", "--file", "/dev/stdin"},
       .stream = STDIN_FILENO, .fed = [](work &w) { return w.plain; },
       .expected = [](work &w) { return read_file(w / "u.bin"); }},
      {.name = "decryption of a user file on standard input",
       .args = {"key.sig", "--user", "/dev/stdin", "--file", "o"}, .stream = STDIN_FILENO,
       .fed = [](work &w) { return read_file(w / "u.bin"); }, .expected = [](work &w) { return w.plain; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work w;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    if (c.fed != nullptr) {
      const std::string bytes = c.fed(w);
      ASSERT_EQ(::write(pair[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::shutdown(pair[0], SHUT_WR);
    }
    before_exec = [&] {
      if (::dup2(pair[1], c.stream) != c.stream) ::_exit(125);
    };
    // Small enough to wait in the socket's buffer until the run has ended.
    auto r = run(c.args, "", w.path);
    before_exec = nullptr;
    ::close(pair[1]);
    std::string got;
    if (c.fed == nullptr) {
      char buf[65536];
      for (ssize_t n; (n = ::read(pair[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    } else {
      got = read_file(w / "o");
    }
    ::close(pair[0]);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(got == c.expected(w)) << got.size() << " bytes";
  }
}

// TMPDIR on a file system too small for the data (a nonexistent folder
// would do too, but valgrind, when the tests run under it, needs TMPDIR):
// the spool that fills it goes on in memory (when neither has room:
// Limits.SmallTemporaryPlaces).
TEST(DirectTarget, StandardOutputNeedsASpoolOnlyForAPipe) {
  struct Case {
    const char *name;
    bool piped;
    bool small_tmpdir;
    int status;
  } cases[] = {
      {.name = "a regular input, read twice: TMPDIR is not used", .piped = false, .small_tmpdir = true, .status = 0},
      {.name = "a pipe, spooled in TMPDIR", .piped = true, .small_tmpdir = false, .status = 0},
      {.name = "a pipe, with too little room in TMPDIR: it goes on in memory", .piped = true, .small_tmpdir = true,
       .status = 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work w;
    small_disk disk(64);
    SKIP_WITHOUT(disk);
    write_file(w / "data", random_bytes(512 << 10, 14));
    ASSERT_EQ(run({"key.sig", "--create-user", "data.bin", "--file", "data"}, "", w.path).status, 0);
    before_exec = [&] {
      if (c.small_tmpdir) ::setenv("TMPDIR", disk.dir.c_str(), 1);
    };
    auto r = run({"key.sig", "--create-user", "/dev/stdout", "--file", c.piped ? "/dev/stdin" : "data"},
                 c.piped ? read_file(w / "data") : "", w.path);
    before_exec = nullptr;
    EXPECT_EQ(r.status, c.status);
    // Standard output carries the user file alone; the error line goes to
    // standard error.
    EXPECT_TRUE(r.out == (c.status == 0 ? read_file(w / "data.bin") : "")) << r.out.size() << " bytes";
    EXPECT_EQ(r.err, c.status == 0 ? "" : file_read);
  }
}

}  // namespace
}  // namespace faults

// What the signature command does to the file system and the terminal: a
// target is replaced only by a complete table, failures leave everything as
// it was, new files are owner-only, and the key text is never shown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/program.h"

namespace oskel_test {
namespace {

const std::string prompt = "Signature key: ";
const std::string old_bytes = "the old signature file\n";

std::string ten_table() { return fixture("sig/ten.sig"); }

bool is_symlink(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string link_target(const std::string &path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Paths that cannot be written fail before the key text is asked for, and
// the directory is left exactly as it was.
struct unwritable_case {
  const char *name;
  std::string path;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const unwritable_case &c, std::ostream *os) { *os << c.name; }

class UnwritablePath : public ::testing::TestWithParam<unwritable_case> {};

TEST_P(UnwritablePath, FailsBeforeThePrompt) {
  temp_dir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "plain", old_bytes);
  ASSERT_EQ(::symlink("sub", (dir / "link_to_dir").c_str()), 0);
  const auto before = list_dir(dir.path);

  run_result r = run({"--sig", GetParam().path}, "tenletters\n", dir.path);

  EXPECT_EQ(r.out, error_line("File read error!"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(list_dir(dir.path), before);
  EXPECT_TRUE(list_dir(dir / "sub").empty());
  EXPECT_EQ(read_file(dir / "plain"), old_bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritablePath,
                         ::testing::Values(unwritable_case{.name = "missing_directory", .path = "missing/key.sig"},
                                           unwritable_case{.name = "directory", .path = "sub"},
                                           unwritable_case{.name = "directory_with_slash", .path = "sub/"},
                                           unwritable_case{.name = "current_directory", .path = "."},
                                           unwritable_case{.name = "link_to_directory", .path = "link_to_dir"},
                                           unwritable_case{.name = "below_a_file", .path = "plain/key.sig"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A write that fails half-way (the file size limit stops it after 100
// bytes) is a failure, and the old file is still there, whole.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // inherited: the write fails with EFBIG
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~file_size_limit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// Whether a file was there or not, the directory is left as it was: the old
// file whole, with its mode, or no file at all.
TEST(SignatureFile, FailedWriteLeavesTheDirectoryAsItWas) {
  struct {
    const char *name;
    bool existing;
  } cases[] = {
      {.name = "keeps the old file", .existing = true},
      {.name = "creates nothing", .existing = false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    if (c.existing) write_file(dir / "key.sig", old_bytes, 0640);
    run_result r;
    {
      file_size_limit limit(100);
      r = run({"--sig", "key.sig"}, "tenletters\n", dir.path);
    }
    EXPECT_EQ(r.out, prompt + error_line("File read error!"));
    EXPECT_EQ(r.status, 1);
    if (c.existing) {
      EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"key.sig"});
      EXPECT_EQ(read_file(dir / "key.sig"), old_bytes);
      EXPECT_EQ(file_mode(dir / "key.sig"), 0640u);
    } else {
      EXPECT_TRUE(list_dir(dir.path).empty());
    }
  }
}

TEST(SignatureFile, FullDeviceIsAFailure) {
  temp_dir dir;
  run_result r = run({"--sig", "/dev/full"}, "tenletters\n", dir.path);
  EXPECT_EQ(r.out, prompt + error_line("File read error!"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(list_dir(dir.path).empty());
}

// A new file is owner-only; a replaced one keeps its mode. Either way the
// directory holds the target alone afterwards.
TEST(SignatureFile, ModesOfNewAndReplacedFiles) {
  struct mode_case {
    const char *name;
    bool exists;
    mode_t before;
    mode_t after;
  };
  for (const mode_case &c : {mode_case{.name = "new", .exists = false, .before = 0, .after = 0600},
                             mode_case{.name = "was_0644", .exists = true, .before = 0644, .after = 0644},
                             mode_case{.name = "was_0604", .exists = true, .before = 0604, .after = 0604},
                             mode_case{.name = "was_0600", .exists = true, .before = 0600, .after = 0600}}) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    if (c.exists) write_file(dir / "key.sig", old_bytes, c.before);
    run_result r = run({"--sig", "key.sig"}, "tenletters\n", dir.path);
    EXPECT_EQ(r.out, prompt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "key.sig"), ten_table());
    EXPECT_EQ(file_mode(dir / "key.sig"), c.after);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"key.sig"});
  }
}

// Any name a directory can hold will do, the longest ones too (the
// temporary file beside the target must not need a longer one).
TEST(SignatureFile, LongestNames) {
  for (std::size_t len : {std::size_t{200}, std::size_t{250}, std::size_t{255}}) {
    for (bool exists : {false, true}) {
      SCOPED_TRACE(std::to_string(len) + (exists ? " replaced" : " new"));
      temp_dir dir;
      const std::string name(len, 'k');
      if (exists) write_file(dir / name, old_bytes);
      run_result r = run({"--sig", name}, "tenletters\n", dir.path);
      EXPECT_EQ(r.out, prompt);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(dir / name), ten_table());
      EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{name});
    }
  }
}

// The target is truncated, not appended to: a longer old file is replaced whole.
TEST(SignatureFile, LongerOldFileIsReplacedWhole) {
  temp_dir dir;
  write_file(dir / "key.sig", std::string(1000, 'x'));
  ASSERT_EQ(run({"--sig", "key.sig"}, "tenletters\n", dir.path).status, 0);
  EXPECT_EQ(read_file(dir / "key.sig"), ten_table());
}

// A symbolic link is written through: the link stays, its file gets the table.
TEST(SignatureFile, SymbolicLinksAreWrittenThrough) {
  struct link_case {
    const char *name;
    std::string link;         // the path given, a link
    std::string points_to;    // its contents
    std::string file;         // the file it reaches, from the directory
    bool file_exists;
  };
  for (const link_case &c : {link_case{.name = "to_existing_file", .link = "key.sig", .points_to = "real.sig",
                                       .file = "real.sig", .file_exists = true},
                             link_case{.name = "dangling", .link = "key.sig", .points_to = "sub/new.sig",
                                       .file = "sub/new.sig", .file_exists = false},
                             link_case{.name = "relative_to_its_directory", .link = "sub/key.sig",
                                       .points_to = "real.sig", .file = "sub/real.sig", .file_exists = true},
                             link_case{.name = "chain", .link = "key.sig", .points_to = "hop", .file = "real.sig",
                                       .file_exists = true}}) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    if (c.file_exists) write_file(dir / c.file, old_bytes, 0644);
    ASSERT_EQ(::symlink(c.points_to.c_str(), (dir / c.link).c_str()), 0);
    if (c.points_to == "hop") {
      ASSERT_EQ(::symlink("real.sig", (dir / "hop").c_str()), 0);
    }
    const auto top_before = list_dir(dir.path);
    auto sub_after = list_dir(dir / "sub");
    if (!c.file_exists) sub_after.push_back(c.file.substr(4));  // the new file, in sub/

    run_result r = run({"--sig", c.link}, "tenletters\n", dir.path);
    EXPECT_EQ(r.out, prompt);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(is_symlink(dir / c.link));
    EXPECT_EQ(link_target(dir / c.link), c.points_to);
    EXPECT_EQ(read_file(dir / c.file), ten_table());
    EXPECT_EQ(file_mode(dir / c.file), c.file_exists ? 0644u : 0600u);
    // Nothing else appears, no temporary file beside the link or its file.
    EXPECT_EQ(list_dir(dir.path), top_before);
    EXPECT_EQ(list_dir(dir / "sub"), sub_after);
  }
}

// Targets that are not regular files are written in place.
// Standard output then carries the table alone; the prompt goes to standard error.
TEST(SignatureFile, StandardOutputAsTarget) {
  temp_dir dir;
  run_result r = run({"--sig", "/dev/stdout"}, "tenletters\n", dir.path);
  EXPECT_EQ(r.out, ten_table());
  EXPECT_EQ(r.err, prompt);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(list_dir(dir.path).empty());
}

TEST(SignatureFile, FifoAsTarget) {
  temp_dir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The reading end is open first, so the program's open does not wait.
  int rd = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  run_result r = run({"--sig", "pipe"}, "tenletters\n", dir.path);
  std::string got(512, '\0');
  ssize_t n = ::read(rd, got.data(), got.size());
  ::close(rd);
  got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  EXPECT_EQ(r.out, prompt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(got, ten_table());
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"pipe"});
}

// At a terminal the key text is typed with echo off; the program ends the
// prompt's line itself and leaves echo on. An empty line is reported after
// the hidden entry, and nothing is written.
TEST(SignatureTerminal, EntryIsHiddenAndEchoComesBack) {
  struct {
    const char *name;
    std::string typed;
    std::string out;
    int status;
    bool written;  // key.sig holds the table, else the directory stays empty
  } cases[] = {
      {.name = "key text is not echoed", .typed = "tenletters\n", .out = "Signature key: \r\n", .status = 0,
       .written = true},
      {.name = "empty line reports after the hidden entry", .typed = "\n",
       .out = "Signature key: \r\n\033[1moskel-cryptor: \033[91mKey read error!\033[0m\r\n", .status = 1,
       .written = false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    run_result r = run_pty({"--sig", "key.sig"}, {{"Signature key: ", c.typed}}, dir.path);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.echo_after);
    if (c.written) {
      EXPECT_EQ(read_file(dir / "key.sig"), ten_table());
    } else {
      EXPECT_TRUE(list_dir(dir.path).empty());
    }
  }
}

// Interrupted half-way through the key text: echo is on again, the old
// file is untouched and no temporary file is left.
TEST(SignatureTerminal, InterruptRestoresTheTerminal) {
  temp_dir dir;
  write_file(dir / "key.sig", old_bytes);
  // The program inherits this; a run under a shell that ignores SIGINT must
  // not turn ^C into a hang.
  ::signal(SIGINT, SIG_DFL);
  run_result r = run_pty({"--sig", "key.sig"}, {{"Signature key: ", "tenlet\x03"}}, dir.path);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_TRUE(r.echo_after);
  EXPECT_EQ(r.out.find("tenlet"), std::string::npos);
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"key.sig"});
  EXPECT_EQ(read_file(dir / "key.sig"), old_bytes);
}

}  // namespace
}  // namespace oskel_test

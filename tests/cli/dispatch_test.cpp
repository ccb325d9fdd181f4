// The command line in-process, where the mode state it leaves is visible:
// the user flag after each kind of scan, and a host's calls of the entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "oskel/oskel.h"
#include "support/files.h"

namespace oskel_test {
namespace {

struct parsed {
  int result;
  std::string out;
};

parsed parse(const std::vector<std::string> &args) {
  std::vector<std::string> storage{"oskel-cryptor"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  int rc = parse_file_data(static_cast<int>(storage.size()), argv.data());
  std::fflush(stdout);
  return {rc, ::testing::internal::GetCapturedStdout()};
}

std::string help() { return read_file(OSKEL_CLI_DIR "/help.txt"); }

struct flag_case {
  const char *name;
  std::vector<std::string> args;
  unsigned char flag_before;
  unsigned char flag_after;
  int result;
  std::string out;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const flag_case &c, std::ostream *os) { *os << c.name; }

class UserFlag : public ::testing::TestWithParam<flag_case> {};

// The flag is stored after every full scan, whatever follows; help, version
// and unknown options end the scan before that and leave it alone.
TEST_P(UserFlag, AfterScan) {
  const flag_case &c = GetParam();
  __QEMLOR_users = c.flag_before;
  parsed p = parse(c.args);
  EXPECT_EQ(p.result, c.result);
  EXPECT_EQ(p.out, c.out);
  EXPECT_EQ(__QEMLOR_users, c.flag_after);
}

INSTANTIATE_TEST_SUITE_P(
    cases, UserFlag,
    ::testing::Values(
        flag_case{.name = "no_arguments", .args = {}, .flag_before = 5, .flag_after = 0, .result = 1,
                  .out = error_line("No input file!")},
        flag_case{.name = "t_without_key", .args = {"-t"}, .flag_before = 0, .flag_after = 1, .result = 1,
                  .out = error_line("No input file!")},
        flag_case{.name = "t_with_key", .args = {"key.sig", "--tty"}, .flag_before = 0, .flag_after = 1, .result = 1,
                  .out = error_line("No input option!")},
        flag_case{.name = "key_without_t", .args = {"key.sig"}, .flag_before = 1, .flag_after = 0, .result = 1,
                  .out = error_line("No input option!")},
        flag_case{.name = "t_then_help", .args = {"-t", "-h"}, .flag_before = 9, .flag_after = 9, .result = 0,
                  .out = help()},
        flag_case{.name = "t_then_version", .args = {"-t", "-v"}, .flag_before = 9, .flag_after = 9, .result = 0,
                  .out = "1.0\n"},
        flag_case{.name = "t_then_unknown", .args = {"-t", "-q"}, .flag_before = 9, .flag_after = 9, .result = 1,
                  .out = error_line("Unknown option \"-q\"!")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Dispatch, NoArgumentVectorAtAll) {
  __QEMLOR_users = 3;
  char *argv[] = {nullptr};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(parse_file_data(0, argv), 1);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), error_line("No input file!"));
  EXPECT_EQ(__QEMLOR_users, 0);
}

// A host in API mode runs the signature command through the command line:
// -t sets the flag before the command runs, and the scan leaves the mode
// byte and the host's references alone.
TEST(Dispatch, HostCommandLineInApiMode) {
  temp_dir dir;
  static const char login[] = "login", password[] = "password", key[] = "ok";
  __set_api_mode(login, password, key);
  __QEMLOR_users = 0;
  parsed p = parse({"-t", "--sig", dir / "key.sig"});
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(__QEMLOR_users, 1);
  EXPECT_EQ(__QEMLOR_data_type, 'A');
  EXPECT_EQ(__QEMLOR_api_login, login);
  EXPECT_EQ(__QEMLOR_api_password, password);
  EXPECT_EQ(__QEMLOR_api_datakey, key);
  EXPECT_EQ(read_file(dir / "key.sig"), fixture("sig/two.sig"));
  __api_detach();
  __QEMLOR_users = 0;
}

// A host that runs with its standard descriptors closed: each call opens
// them on /dev/null before it opens a file, so no file takes their numbers
// (a temporary file on descriptor 1 would get the next message), and the
// call does its job.
TEST(Dispatch, EachHostCallReopensClosedStandardDescriptors) {
  temp_dir dir;
  const std::string sig = dir / "key.sig", user = dir / "user.bin", plain = fixture_path("user/plain.bin");
  write_file(sig, fixture("user/key.sig"));
  write_file(user, fixture("user/alice.bin"));
  std::string sig_arg = dir / "line.sig";
  char *argv[] = {const_cast<char *>("oskel-cryptor"), const_cast<char *>("--sig"), sig_arg.data(), nullptr};
  const char *calls[] = {"parse_file_data", "__create_sig", "__create_user", "__read_user"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(calls[i]);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd = 0; fd <= 2; ++fd) ::close(fd);
      __set_api_mode("alice", "s3cret pass", "ok");
      __use_users(1);
      int rc = i == 0   ? parse_file_data(3, argv)
               : i == 1 ? __create_sig((dir / "made.sig").c_str())
               : i == 2 ? __create_user(sig.c_str(), (dir / "made.bin").c_str(), plain.c_str())
                        : __read_user(sig.c_str(), user.c_str(), (dir / "out").c_str());
      struct stat null_dev, st;
      bool on_null = ::stat("/dev/null", &null_dev) == 0;
      for (int fd = 0; fd <= 2; ++fd)
        on_null = on_null && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_dev.st_rdev;
      ::_exit(rc == 0 && on_null ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(read_file(dir / "line.sig"), fixture("sig/two.sig"));
  EXPECT_EQ(read_file(dir / "made.sig"), fixture("sig/two.sig"));
  EXPECT_EQ(read_file(dir / "made.bin"), fixture("user/alice.bin"));
  EXPECT_EQ(read_file(dir / "out"), fixture("user/plain.bin"));
}

TEST(Printing, HelpAndFileReadError) {
  ::testing::internal::CaptureStdout();
  _put_oskel_help();
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), help());
  ::testing::internal::CaptureStdout();
  _file_read_error();
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\033[1moskel-cryptor: \033[91mFile read error!\033[0m\n");
}

}  // namespace
}  // namespace oskel_test

// The mode state and the host's embedding calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "oskel/oskel.h"
#include "support/files.h"

namespace oskel_test {
namespace {

// Runs in a fresh copy of the test program, so it sees the state as a
// process starts with it, whatever other tests did before.
TEST(ModeState, StartsInConsoleModeWithFlagZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool fresh = __QEMLOR_users == 0 && __QEMLOR_data_type == 0 && __QEMLOR_api_login == nullptr &&
                     __QEMLOR_api_password == nullptr && __QEMLOR_api_datakey == nullptr;
        std::exit(fresh ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ModeState, UseUsersKeepsTheLowByte) {
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 2}, {255, 255}, {256, 0}, {257, 1}, {-1, 255}};
  for (auto [arg, stored] : cases) {
    __use_users(arg);
    EXPECT_EQ(__QEMLOR_users, stored) << arg;
  }
  __use_users(0);
}

TEST(ModeState, SetAndDetach) {
  static const char login[] = "l", password[] = "p", key[] = "k";
  __use_users(1);
  __set_api_mode(login, password, key);
  EXPECT_EQ(__QEMLOR_data_type, 'A');
  EXPECT_EQ(__QEMLOR_api_login, login);
  EXPECT_EQ(__QEMLOR_api_password, password);
  EXPECT_EQ(__QEMLOR_api_datakey, key);
  EXPECT_EQ(__QEMLOR_users, 1) << "switching mode leaves the user flag alone";
  __api_detach();
  EXPECT_EQ(__QEMLOR_data_type, 0);
  EXPECT_EQ(__QEMLOR_api_login, login) << "the references stay";
  EXPECT_EQ(__QEMLOR_api_datakey, key);
  EXPECT_EQ(__QEMLOR_users, 1);
  __use_users(0);
}

// After __api_detach the signature command asks at the console again, and
// the host's data key no longer counts. The newline after the key text
// stays unread, for the host's next read of its stdin stream.
TEST(ModeState, DetachedSignatureCommandAsksAtTheConsole) {
  temp_dir dir;
  write_file(dir / "input", "ok\nmore");
  ASSERT_NE(std::freopen((dir / "input").c_str(), "rb", stdin), nullptr);
  __set_api_mode("l", "p", "tenletters");
  __api_detach();
  ::testing::internal::CaptureStdout();
  int rc = __create_sig((dir / "key.sig").c_str());
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Signature key: ");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(dir / "key.sig"), fixture("sig/two.sig"));
  char rest[8] = {};
  EXPECT_EQ(std::fread(rest, 1, sizeof rest - 1, stdin), 5u);
  EXPECT_STREQ(rest, "\nmore");
}

}  // namespace
}  // namespace oskel_test

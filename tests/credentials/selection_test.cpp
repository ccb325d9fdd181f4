// Which source the mode state selects, the host's texts, and the default pair.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "credentials/console.h"
#include "credentials/credentials.h"
#include "modestate/modestate.h"
#include "oskel_defaults.h"

namespace oskel_test {
namespace {

using oskel::credential_use;

// The three origins of a pair: the host's texts, the dialogue on standard input, and the built-in
// default pair.
enum class expect_source { api, console, defaults };

struct selection_row {
  unsigned char mode;
  unsigned char users;
  expect_source source;
};

// User flag 0 gives the default pair whatever the mode byte is. Flag 1 gives the console unless
// the mode byte is 'A'. The larger flags listed give the host's texts under each mode byte they
// are paired with, so 'B' with 2 ends at the host's texts although 'B' is not the API mode byte.
constexpr selection_row selection_rows[] = {
    {.mode = 'A', .users = 1, .source = expect_source::api},
    {.mode = 'A', .users = 2, .source = expect_source::api},
    {.mode = 'A', .users = 255, .source = expect_source::api},
    {.mode = 'A', .users = 0, .source = expect_source::defaults},
    {.mode = 0, .users = 1, .source = expect_source::console},
    {.mode = 0, .users = 0, .source = expect_source::defaults},
    {.mode = 0, .users = 2, .source = expect_source::api},
    {.mode = 0, .users = 255, .source = expect_source::api},
    // Only the byte 'A' is API mode.
    {.mode = 'a', .users = 1, .source = expect_source::console},
    {.mode = 'B', .users = 2, .source = expect_source::api},
    {.mode = 'B', .users = 0, .source = expect_source::defaults},
};

// Adds no setup of its own, so a test that sets nothing starts with user flag 0 and gets the
// default pair.
class Selection : public credentials_test {};

TEST_F(Selection, TableOfModeByteAndUserFlag) {
  const std::string typed = "typed\npw\npw\n";
  for (const auto &row : selection_rows) {
    for (credential_use use : {credential_use::create, credential_use::read}) {
      SCOPED_TRACE("mode " + std::to_string(row.mode) + " users " + std::to_string(row.users) +
                   (use == credential_use::create ? " create" : " read"));
      __QEMLOR_api_login = "hostlogin";
      __QEMLOR_api_password = "hostpass";
      __QEMLOR_data_type = row.mode;
      __QEMLOR_users = row.users;
      obtained r = obtain(use, typed);
      EXPECT_EQ(r.result, 0);
      switch (row.source) {
        case expect_source::api:
          EXPECT_STREQ(r.creds.login, "hostlogin");
          EXPECT_STREQ(r.creds.password, "hostpass");
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(r.rest, typed);
          break;
        case expect_source::defaults:
          EXPECT_STREQ(r.creds.login, OSKEL_DEFAULT_LOGIN);
          EXPECT_STREQ(r.creds.password, OSKEL_DEFAULT_PASSWORD);
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(r.rest, typed);
          break;
        case expect_source::console:
          if (use == credential_use::create) {
            EXPECT_STREQ(r.creds.login, "typed");
            EXPECT_STREQ(r.creds.password, "pw");
            EXPECT_EQ(r.out, "Login: Password: Repeat password: ");
            EXPECT_EQ(r.rest, "");
          } else {
            EXPECT_STREQ(r.creds.login, "typed\n");
            EXPECT_STREQ(r.creds.password, "pw\n");
            EXPECT_EQ(r.out, "Login: Password: ");
            EXPECT_EQ(r.rest, "pw\n");
          }
          break;
      }
    }
  }
}

// The host's texts are copied up to 31 bytes; an absent one reads as empty.
TEST_F(Selection, ApiTextsAreCopiedUpTo31Bytes) {
  const std::string b31(31, 'b'), c40 = std::string(31, 'c') + "DROPPED!!";
  struct row {
    const char *login;
    const char *password;
    std::string want_login, want_password;
  } rows[] = {
      {.login = "host", .password = "pass", .want_login = "host", .want_password = "pass"},
      {.login = b31.c_str(), .password = c40.c_str(), .want_login = b31, .want_password = std::string(31, 'c')},
      {.login = "\xc3\xa9t\xc3\xa9", .password = "", .want_login = "\xc3\xa9t\xc3\xa9", .want_password = ""},
      {.login = nullptr, .password = "pass", .want_login = "", .want_password = "pass"},
      {.login = "host", .password = nullptr, .want_login = "host", .want_password = ""},
      {.login = nullptr, .password = nullptr, .want_login = "", .want_password = ""},
  };
  for (const auto &x : rows) {
    for (credential_use use : {credential_use::create, credential_use::read}) {
      SCOPED_TRACE(x.want_login + " / " + x.want_password);
      __set_api_mode(x.login, x.password, "key");
      __use_users(1);
      obtained r = obtain(use, "");
      EXPECT_EQ(r.result, 0);
      EXPECT_EQ(std::string(r.creds.login), x.want_login);
      EXPECT_EQ(std::string(r.creds.password), x.want_password);
      EXPECT_EQ(r.out, "");
    }
  }
}

// Both commands get the same default pair: five lower-case letters, four digits.
TEST_F(Selection, DefaultPairHasItsFormAndIsShared) {
  EXPECT_TRUE(std::regex_match(OSKEL_DEFAULT_LOGIN, std::regex("[a-z]{5}")));
  EXPECT_TRUE(std::regex_match(OSKEL_DEFAULT_PASSWORD, std::regex("[0-9]{4}")));
  obtained create = obtain(credential_use::create, "");
  obtained read = obtain(credential_use::read, "");
  EXPECT_STREQ(create.creds.login, read.creds.login);
  EXPECT_STREQ(create.creds.password, read.creds.password);
  EXPECT_STREQ(create.creds.login, OSKEL_DEFAULT_LOGIN);
  EXPECT_STREQ(create.creds.password, OSKEL_DEFAULT_PASSWORD);
}

// Whatever the buffer held before, only the new texts and zeros remain.
TEST_F(Selection, ResultBufferIsZeroFilledFirst) {
  __set_api_mode("ab", "cd", "key");
  __use_users(1);
  oskel::credentials c;
  std::memset(&c, 'x', sizeof c);
  ASSERT_EQ(oskel::obtain_credentials(credential_use::read, c), 0);
  oskel::credentials want{};
  std::memcpy(want.login, "ab", 2);
  std::memcpy(want.password, "cd", 2);
  EXPECT_EQ(std::memcmp(&c, &want, sizeof c), 0);
}

}  // namespace
}  // namespace oskel_test

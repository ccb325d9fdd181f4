// The creation and the reading dialogue, fed through standard input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "credentials/console.h"
#include "credentials/credentials.h"
#include "modestate/modestate.h"
#include "messages/messages.h"

namespace oskel_test {
namespace {

using oskel::credential_use;

const std::string s31(31, 'p');
const std::string s32 = std::string(31, 'q') + "Q";
const std::string l40 = "0123456789abcdefghijklmnopqrstuvWXYZwxyz";  // 40 bytes
const std::string high = "\xc3\xa9t\xc3\xa9\xff\x80";

struct creation_row {
  const char *name;
  std::string input;
  bool ok;
  std::string login, password;  // when ok
  std::string rest;             // left on standard input
};

const creation_row creation_rows[] = {
    {"plain", "alice\nsecret\nsecret\n", true, "alice", "secret", ""},
    {"31 chars twice", "a\n" + s31 + "\n" + s31 + "\n", true, "a", s31, ""},
    // The 32nd character is dropped; the newline left over ends the repeat
    // before any character is compared.
    {"32 chars twice", "a\n" + s32 + "\n" + s32 + "\n", false, "", "", s32 + "\n"},
    {"31-char login", s31 + "\npw\npw\n", true, s31, "pw", ""},
    // Of a 40-char login line the 32nd byte is lost and the rest is the password.
    {"long login line", l40 + "\n" + l40.substr(32) + "\n", true, l40.substr(0, 31), l40.substr(32),
     ""},
    {"repeat longer", "a\npw\npwx\nnext", false, "", "", "\nnext"},
    {"repeat shorter", "a\npw\np\nnext", false, "", "", "next"},
    {"repeat stops at first difference", "a\npassword\npaXsword\nnext", false, "", "", "sword\nnext"},
    {"empty repeat of a password", "a\npw\n\n", false, "", "", ""},
    {"repeat ends at end of input", "a\npw\npw", true, "a", "pw", ""},
    {"bytes above 0x7f", high + "\n" + high + "\n" + high + "\n", true, high, high, ""},
    {"high byte differs", "a\n\xc3\xa9\n\xc3\xa8\n", false, "", "", "\n"},
    {"end of input after Login: ", "", true, "", "", ""},
    {"end of input inside login", "bob", true, "bob", "", ""},
    {"empty password twice", "a\n\n\nnext", true, "a", "", "next"},
};

class CreationDialogue : public credentials_test {
 protected:
  void SetUp() override {
    credentials_test::SetUp();
    __use_users(1);
  }
};

TEST_F(CreationDialogue, table) {
  for (const auto &row : creation_rows) {
    SCOPED_TRACE(row.name);
    obtained r = obtain(credential_use::create, row.input);
    std::string want_out = "Login: Password: Repeat password: ";
    if (!row.ok) want_out += error_line(oskel::msg_repeat);
    EXPECT_EQ(r.out, want_out);
    EXPECT_EQ(r.result, row.ok ? 0 : 1);
    EXPECT_EQ(std::string(r.creds.login), row.login);
    EXPECT_EQ(std::string(r.creds.password), row.password);
    EXPECT_EQ(r.rest, row.rest);
    if (!row.ok) {
      const oskel::credentials zero{};
      EXPECT_EQ(std::memcmp(&r.creds, &zero, sizeof zero), 0) << "a failed dialogue hands back nothing";
    }
  }
}

TEST_F(CreationDialogue, failure_line_is_exact) {
  obtained r = obtain(credential_use::create, "a\nb\nc\n");
  EXPECT_EQ(r.out,
            "Login: Password: Repeat password: "
            "\033[1moskel-cryptor: \033[91mThe password was repeated incorrectly!\033[0m\n");
}

struct reading_row {
  const char *name;
  std::string input;
  std::string login, password, rest;
};

const reading_row reading_rows[] = {
    {"plain", "alice\nsecret\n", "alice\n", "secret\n", ""},
    {"31-char login, next line is the password", s31 + "\npw\nmore\n", s31 + "\n", "pw\n", "more\n"},
    {"32-char line", s32 + "\npw\n", s32, "\n", "pw\n"},
    {"40-char line is split", l40 + "\npw\n", l40.substr(0, 32), l40.substr(32) + "\n", "pw\n"},
    {"end of input at once", "", "", "", ""},
    {"end of input inside login", "alice", "alice", "", ""},
    {"end of input inside password", "alice\nsec", "alice\n", "sec", ""},
    {"empty lines", "\n\n\n", "\n", "\n", "\n"},
    {"bytes above 0x7f", high + "\n" + high + "\n", high + "\n", high + "\n", ""},
};

class ReadingDialogue : public credentials_test {
 protected:
  void SetUp() override {
    credentials_test::SetUp();
    __use_users(1);
  }
};

TEST_F(ReadingDialogue, table) {
  for (const auto &row : reading_rows) {
    SCOPED_TRACE(row.name);
    obtained r = obtain(credential_use::read, row.input);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "Login: Password: ");
    EXPECT_EQ(std::string(r.creds.login), row.login);
    EXPECT_EQ(std::string(r.creds.password), row.password);
    EXPECT_EQ(r.rest, row.rest);
  }
}

// A host that has read from its stdin stream holds bytes the stream took
// from the descriptor ahead of its reads. The dialogue takes those first,
// then reads the descriptor only as far as its answers go, and leaves the
// rest to the host's stream.
TEST_F(CreationDialogue, bytes_the_host_stream_holds_come_first) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
  std::clearerr(stdin);
  auto send = [&](const std::string &bytes) {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  send("first line\nal");
  char line[32];
  ASSERT_NE(std::fgets(line, sizeof line, stdin), nullptr);
  EXPECT_STREQ(line, "first line\n");
  send("ice\npw\npw\nrest of it");
  ::close(fds[1]);

  obtained r = obtain_from_stdin(credential_use::create);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, "Login: Password: Repeat password: ");
  EXPECT_EQ(std::string(r.creds.login), "alice");
  EXPECT_EQ(std::string(r.creds.password), "pw");
  EXPECT_EQ(r.rest, "rest of it");
}

}  // namespace
}  // namespace oskel_test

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
// The last byte differs from the 31 before it, so a test can tell whether the 32nd was kept,
// dropped or passed on to the next answer.
const std::string s32 = std::string(31, 'q') + "Q";
// Byte 32 is 'v'. The first 31 bytes end in 'u', and substr(32) is "WXYZwxyz".
const std::string l40 = "0123456789abcdefghijklmnopqrstuvWXYZwxyz";  // 40 bytes
// Held in a signed char, 0xff equals -1, the usual value of EOF, so a reader that narrows too
// early would stop in the middle of this text.
const std::string high = "\xc3\xa9t\xc3\xa9\xff\x80";

// A failed row expects empty texts, because a failed dialogue clears what it had read. The rest
// field shows exactly how far the dialogue consumed its input.
struct creation_row {
  const char *name;
  std::string input;
  bool ok;
  std::string login, password;  // when ok
  std::string rest;             // left on standard input
};

// The repeat is compared byte by byte as it is read, and the byte that differs is consumed. For
// "password" against "paXsword" the dialogue takes "paX" and leaves "sword" and its newline. For
// "pw" against "pwx" it takes the 'x' and leaves the newline, while for "pw" against "p" the
// newline itself is the difference and is gone. End of input counts as the end of an answer, so a
// last line without a newline can still match.
const creation_row creation_rows[] = {
    {.name = "plain", .input = "alice\nsecret\nsecret\n", .ok = true, .login = "alice", .password = "secret",
     .rest = ""},
    {.name = "31 chars twice", .input = "a\n" + s31 + "\n" + s31 + "\n", .ok = true, .login = "a", .password = s31,
     .rest = ""},
    // The 32nd character is dropped; the newline left over ends the repeat
    // before any character is compared.
    {.name = "32 chars twice", .input = "a\n" + s32 + "\n" + s32 + "\n", .ok = false, .login = "", .password = "",
     .rest = s32 + "\n"},
    {.name = "31-char login", .input = s31 + "\npw\npw\n", .ok = true, .login = s31, .password = "pw", .rest = ""},
    // Of a 40-char login line the 32nd byte is lost and the rest is the password.
    {.name = "long login line", .input = l40 + "\n" + l40.substr(32) + "\n", .ok = true, .login = l40.substr(0, 31),
     .password = l40.substr(32), .rest = ""},
    {.name = "repeat longer", .input = "a\npw\npwx\nnext", .ok = false, .login = "", .password = "", .rest = "\nnext"},
    {.name = "repeat shorter", .input = "a\npw\np\nnext", .ok = false, .login = "", .password = "", .rest = "next"},
    {.name = "repeat stops at first difference", .input = "a\npassword\npaXsword\nnext", .ok = false, .login = "",
     .password = "", .rest = "sword\nnext"},
    {.name = "empty repeat of a password", .input = "a\npw\n\n", .ok = false, .login = "", .password = "", .rest = ""},
    {.name = "repeat ends at end of input", .input = "a\npw\npw", .ok = true, .login = "a", .password = "pw",
     .rest = ""},
    {.name = "bytes above 0x7f", .input = high + "\n" + high + "\n" + high + "\n", .ok = true, .login = high,
     .password = high, .rest = ""},
    {.name = "high byte differs", .input = "a\n\xc3\xa9\n\xc3\xa8\n", .ok = false, .login = "", .password = "",
     .rest = "\n"},
    {.name = "end of input after Login: ", .input = "", .ok = true, .login = "", .password = "", .rest = ""},
    {.name = "end of input inside login", .input = "bob", .ok = true, .login = "bob", .password = "", .rest = ""},
    {.name = "empty password twice", .input = "a\n\n\nnext", .ok = true, .login = "a", .password = "", .rest = "next"},
};

class CreationDialogue : public credentials_test {
 protected:
  void SetUp() override {
    credentials_test::SetUp();
    __use_users(1);
  }
};

TEST_F(CreationDialogue, Table) {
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

TEST_F(CreationDialogue, FailureLineIsExact) {
  obtained r = obtain(credential_use::create, "a\nb\nc\n");
  EXPECT_EQ(r.out,
            "Login: Password: Repeat password: "
            "\033[1moskel-cryptor: \033[91mThe password was repeated incorrectly!\033[0m\n");
}

// There is no ok field: reading has no repeat to get wrong, and it returns 0 even when the input
// is empty.
struct reading_row {
  const char *name;
  std::string input;
  std::string login, password, rest;
};

// An answer here is at most 32 bytes and keeps its newline if that fits. A 31-byte line and its
// newline fill the limit exactly. A 32-byte line leaves its newline behind, which then becomes the
// whole password, and "pw" stays unread.
const reading_row reading_rows[] = {
    {.name = "plain", .input = "alice\nsecret\n", .login = "alice\n", .password = "secret\n", .rest = ""},
    {.name = "31-char login, next line is the password", .input = s31 + "\npw\nmore\n", .login = s31 + "\n",
     .password = "pw\n", .rest = "more\n"},
    {.name = "32-char line", .input = s32 + "\npw\n", .login = s32, .password = "\n", .rest = "pw\n"},
    {.name = "40-char line is split", .input = l40 + "\npw\n", .login = l40.substr(0, 32),
     .password = l40.substr(32) + "\n", .rest = "pw\n"},
    {.name = "end of input at once", .input = "", .login = "", .password = "", .rest = ""},
    {.name = "end of input inside login", .input = "alice", .login = "alice", .password = "", .rest = ""},
    {.name = "end of input inside password", .input = "alice\nsec", .login = "alice\n", .password = "sec", .rest = ""},
    {.name = "empty lines", .input = "\n\n\n", .login = "\n", .password = "\n", .rest = "\n"},
    {.name = "bytes above 0x7f", .input = high + "\n" + high + "\n", .login = high + "\n", .password = high + "\n",
     .rest = ""},
};

class ReadingDialogue : public credentials_test {
 protected:
  void SetUp() override {
    credentials_test::SetUp();
    __use_users(1);
  }
};

TEST_F(ReadingDialogue, Table) {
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
TEST_F(CreationDialogue, BytesTheHostStreamHoldsComeFirst) {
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

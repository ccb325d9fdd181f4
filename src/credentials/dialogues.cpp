// The console dialogues for login and password. Standard input is read one
// byte at a time, so that what one prompt leaves unread is what the next one
// reads, and nothing after the last answer is taken from a pipe. At a
// terminal one typed line is one answer: an answer longer than its limit is
// cut to it and the rest of its line is dropped before the next prompt, so
// that no part of it becomes the next answer or is left for the shell to
// show. The password and its repeat are read with echo off when standard
// input is a terminal.
#include <cstring>

#include "credentials/dialogues.h"
#include "messages/messages.h"
#include "sysio/console.h"
#include "sysio/terminal.h"

namespace oskel {

namespace {

// Reads one entry of the creation dialogue into `dst` (credential_max + 1
// bytes): stops at the end of input, at a newline, or at the first character
// after credential_max stored ones, which is dropped (at a terminal with the
// rest of its line). Returns the count stored.
std::size_t read_entry(console_input &in, char *dst) {
  std::size_t n = 0;
  for (;;) {
    int c = console_getc(in);
    if (c < 0 || n == credential_max || c == '\n') break;
    dst[n++] = static_cast<char>(c);
  }
  dst[n] = '\0';
  console_finish_line(in);
  return n;
}

// Reads the repeat of `password` the way read_entry reads, storing nothing.
// True when every character matched and as many came as the password has.
bool repeat_matches(console_input &in, const char *password) {
  const std::size_t length = std::strlen(password);
  std::size_t n = 0;
  for (;;) {
    int c = console_getc(in);
    if (c < 0 || n == credential_max || c == '\n') break;
    // Past the password's end this meets its terminator (or a stale zero)
    // and so fails, unless the byte typed is itself a zero; the length check
    // below catches that one.
    if (static_cast<unsigned char>(c) != static_cast<unsigned char>(password[n])) return false;
    ++n;
  }
  return n == length;
}

// Reads one line of the reading dialogue into `dst` (credential_max + 2
// bytes): up to and including the newline, at most credential_max + 1 bytes;
// the rest of a longer line stays unread. At a terminal a line longer than
// credential_max is cut to its first credential_max bytes and ended there
// with a newline, and the rest of it is dropped: the entry is then the one
// the creation dialogue stored for the same typed line, so a long login or
// password typed the same way at both compares equal.
void read_line(console_input &in, char *dst) {
  const bool terminal = console_at_terminal(in);
  std::size_t n = 0;
  while (n < credential_max + 1) {
    int c = console_getc(in);
    if (c < 0) break;
    if (terminal && n == credential_max && c != '\n') {
      dst[n++] = '\n';
      console_finish_line(in);
      break;
    }
    dst[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  dst[n] = '\0';
}

}  // namespace

int creation_dialogue(credentials &out) {
  console_input in;
  return creation_dialogue(in, out);
}

int creation_dialogue(console_input &in, credentials &out) {
  prompt("Login: ");
  read_entry(in, out.login);

  prompt("Password: ");
  {
    hidden_entry hidden;
    read_entry(in, out.password);
  }

  prompt("Repeat password: ");
  bool matched;
  {
    hidden_entry hidden;
    matched = repeat_matches(in, out.password);
    console_finish_line(in);
  }
  if (!matched) {
    error_line(msg_repeat);
    return 1;
  }
  return 0;
}

void reading_dialogue(credentials &out) {
  console_input in;
  reading_dialogue(in, out);
}

void reading_dialogue(console_input &in, credentials &out) {
  prompt("Login: ");
  read_line(in, out.login);

  prompt("Password: ");
  hidden_entry hidden;
  read_line(in, out.password);
}

}  // namespace oskel

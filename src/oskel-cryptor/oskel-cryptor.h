// The front end's C++ side, shared by the module's folders: the message
// texts and the error line.
#ifndef OSKEL_SRC_OSKEL_CRYPTOR_H
#define OSKEL_SRC_OSKEL_CRYPTOR_H

#include "oskel/oskel-cryptor.h"

#include <cstdio>

namespace oskel {

// Message texts of the error lines.
inline constexpr char msg_file_read[] = "File read error!";
inline constexpr char msg_key_read[] = "Key read error!";
inline constexpr char msg_repeat[] = "The password was repeated incorrectly!";
inline constexpr char msg_format[] = "The file is in the wrong format!";
inline constexpr char msg_login[] = "The password or login is incorrect!";
inline constexpr char msg_verify[] = "Verification error! Request the data again.";
inline constexpr char msg_no_file[] = "No input file!";
inline constexpr char msg_no_option[] = "No input option!";

// Where the prompts and error lines of the running command go: standard
// output, or standard error while the command's target is standard output.
std::FILE *message_stream();

// Prints one error line to the message stream: bold tag, bright red text, reset.
void error_line(const char *message);

// Writes a prompt to the message stream, without a newline, just before its
// answer is read.
void prompt(const char *text);

// Set up at the entry of each command, for its length: reopens closed
// standard descriptors on /dev/null, and sends the command's prompts and
// error lines to standard error when `target` is standard output, so that
// standard output carries only the target's bytes. `ok` is false when a
// closed standard descriptor could not be reopened.
struct command_streams {
  std::FILE *previous;
  bool ok;
  explicit command_streams(const char *target);
  command_streams(const command_streams &) = delete;
  command_streams &operator=(const command_streams &) = delete;
  ~command_streams();
};

}  // namespace oskel

#endif

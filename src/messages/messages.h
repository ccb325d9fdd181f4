// The messages every command prints: the error line, the prompts and the
// message texts.
//
// Where they go: every prompt and every error line is written to the
// message stream (message_stream, sysio/standard.h), which is standard
// output, and standard error only while the running command's target is
// standard output (command_streams), so that standard output then carries
// the target's bytes alone. The newline after a hidden entry follows its
// prompt there. Help and version are no messages: the front end writes them
// to standard output, always.
#ifndef OSKEL_MESSAGES_MESSAGES_H
#define OSKEL_MESSAGES_MESSAGES_H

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
inline constexpr char msg_unknown_option[] = "Unknown option \"%s\"!";

// Prints one error line to the message stream: bold tag, bright red text,
// reset. A message with "%s" shows `arg` there, as plain text.
void error_line(const char *message, const char *arg = nullptr);

// Prints the error line for `message` and gives the failure result (1):
// the one way a command reports that it failed.
[[nodiscard]] int fail(const char *message);

// Writes a prompt to the message stream, without a newline, just before its
// answer is read.
void prompt(const char *text);

}  // namespace oskel

#endif

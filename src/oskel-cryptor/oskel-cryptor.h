// The front end's C++ side, shared by the module's folders: the message
// texts and the error line.
#ifndef OSKEL_SRC_OSKEL_CRYPTOR_H
#define OSKEL_SRC_OSKEL_CRYPTOR_H

#include "oskel/oskel-cryptor.h"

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

// Prints one error line to the message stream (sysio/process.h): bold tag, bright
// red text, reset. A message with "%s" shows `arg` there, as plain text.
void error_line(const char *message, const char *arg = nullptr);

// Writes a prompt to the message stream, without a newline, just before its
// answer is read.
void prompt(const char *text);

}  // namespace oskel

#endif

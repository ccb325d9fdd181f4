// The start every command makes, in one place: its messages sent where its
// target leaves room for them, its signal handling set up, and its files
// opened in the order its arguments name them, every one before any of
// them is judged. Implemented by command.cpp.
#ifndef OSKEL_OUTPUT_COMMAND_H
#define OSKEL_OUTPUT_COMMAND_H

#include <initializer_list>
#include <optional>

#include "sysio/input.h"
#include "sysio/io.h"
#include "output/output.h"
#include "sysio/signals.h"
#include "sysio/standard.h"

namespace oskel {

// A file a command names, and what it is to the command.
enum class file_role {
  input,   // read only
  data,    // read, and refused (or flushed first) when it is the target as well
  target,  // the output
};
struct command_file {
  const char *path;
  file_role role;
};

// What a command holds while it runs; everything is given back when it ends.
struct command_files {
  command_streams streams;
  std::optional<signal_guard> signals;  // set up once the streams are
  fd_holder input[2] = {fd_holder{-1}, fd_holder{-1}};  // the inputs, in the order named
  out_file out;
  explicit command_files(const char *target) : streams(target) {}
};

// Sets up the streams and the signal handling, then opens `files` in their
// order: each input with open_input, the target with out_open, and checks a
// data input against the target (out_check_input). Returns 0, or 1 when
// anything failed; the command then fails with "File read error!" and has
// written nothing.
[[nodiscard]] int open_command(command_files &c, std::initializer_list<command_file> files);

}  // namespace oskel

#endif

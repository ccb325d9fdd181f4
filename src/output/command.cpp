#include "output/command.h"

namespace oskel {

int open_command(command_files &c, std::initializer_list<command_file> files) {
  if (!c.streams.ok) return 1;
  c.signals.emplace();
  for (const command_file &f : files) note_descriptors_through(f.path);
  bool failed = false;
  int inputs = 0;
  for (const command_file &f : files) {
    if (f.role == file_role::target) {
      failed = out_open(c.out, f.path) != 0 || failed;
    } else if (inputs < 2) {
      c.input[inputs++].fd = open_input(f.path);
      failed = failed || c.input[inputs - 1].fd < 0;
    }
  }
  if (failed) return 1;
  int at = 0;
  for (const command_file &f : files) {
    if (f.role == file_role::target) continue;
    if (f.role == file_role::data && out_check_input(c.out, c.input[at].fd) != 0) return 1;
    ++at;
  }
  return 0;
}

}  // namespace oskel

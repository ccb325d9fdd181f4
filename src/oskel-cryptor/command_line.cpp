// The command line: one scan from left to right, then one command.
#include <cstdio>

#include "messages/messages.h"
#include "oskel-cryptor/help.h"
#include "oskel-cryptor/scan.h"
#include "oskel/keygen.h"
#include "oskel/modestate.h"
#include "oskel/oskel-cryptor.h"
#include "oskel/userfile.h"
#include "sysio/call.h"
#include "sysio/standard.h"

static int parse_and_run(int argc, char **argv) {
  using oskel::scan_outcome;
  // Before anything is opened, so that no file takes a standard descriptor's place.
  (void)oskel::open_standard_descriptors();
  const oskel::selection s = oskel::scan_arguments(argc, argv);

  // A scan ended early leaves the user flag as it was.
  switch (s.outcome) {
    case scan_outcome::help: oskel::print_help(); return 0;
    case scan_outcome::version: std::fputs(oskel::version_text, stdout); return 0;
    case scan_outcome::unknown_option: oskel::error_line(oskel::msg_unknown_option, s.option); return 1;
    default: break;
  }

  __QEMLOR_users = s.user_mode ? 1 : 0;

  switch (s.outcome) {
    case scan_outcome::sig: return __create_sig(s.key_path);
    case scan_outcome::create: return __create_user(s.key_path, s.user_path, s.file_path);
    case scan_outcome::read: return __read_user(s.key_path, s.user_path, s.file_path);
    case scan_outcome::no_option: oskel::error_line(oskel::msg_no_option); return 1;
    default: oskel::error_line(oskel::msg_no_file); return 1;
  }
}

// Runs on a thread of the module's own, so that a host that jumps out of the
// call leaves nothing behind on its stack (sysio/call.h); the command it
// selects runs on that same thread.
extern "C" int parse_file_data(int argc, char **argv) {
  return oskel::run_call(argc > 0 ? argc : 0, argv, parse_and_run);
}

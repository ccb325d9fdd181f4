// The command line: one scan from left to right, then one command.
#include <cstdio>

#include "keygen/keygen.h"
#include "modestate/modestate.h"
#include "oskel-cryptor/oskel-cryptor.h"
#include "oskel/userfile.h"
#include "oskel-cryptor/messages.h"
#include "sysio/sysio.h"

extern "C" int parse_file_data(int argc, char **argv) {
  // Before anything is opened, so that no file takes a standard descriptor's place.
  (void)oskel::open_standard_descriptors();
  if (argc <= 1 || argv == nullptr) {
    __QEMLOR_users = 0;
    oskel::error_line(oskel::msg_no_file);
    return 1;
  }

  const char *key_path = nullptr;
  const char *user_path = nullptr;
  const char *file_path = nullptr;
  bool sig = false, create = false, read = false, user_mode = false;
  bool expect_user = false, expect_file = false;

  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg == nullptr) continue;  // a host's vector with a hole: nothing to scan
    if (arg[0] == '-') {
      // Only one letter is examined: the one after "-" or after "--".
      char letter = arg[1] == '-' ? arg[2] : arg[1];
      switch (letter) {
        case 'c': create = true; expect_user = true; break;
        case 'u': read = true; expect_user = true; break;
        case 'f': expect_file = true; break;
        case 's': sig = true; break;
        case 't': user_mode = true; break;
        case 'h': oskel::print_help(); return 0;
        case 'v': std::fputs(oskel::version_text, stdout); return 0;
        default: oskel::error_line(oskel::msg_unknown_option, arg); return 1;
      }
    } else if (expect_user) {
      user_path = arg;
      expect_user = false;
      expect_file = false;
    } else if (expect_file) {
      file_path = arg;
      expect_file = false;
    } else {
      key_path = arg;
    }
  }

  __QEMLOR_users = user_mode ? 1 : 0;

  if (key_path == nullptr) {
    oskel::error_line(oskel::msg_no_file);
    return 1;
  }
  if (sig) return __create_sig(key_path);
  if (create) return __create_user(key_path, user_path, file_path);
  if (read) return __read_user(key_path, user_path, file_path);
  oskel::error_line(oskel::msg_no_option);
  return 1;
}

// The command line read once from left to right into a selection; acting
// on it is left to parse_file_data.
#include "oskel-cryptor/scan.h"

namespace oskel {

selection scan_arguments(int argc, char **argv) {
  selection s;
  if (argc <= 1 || argv == nullptr) return s;

  bool expect_user = false, expect_file = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg == nullptr) continue;  // a host's vector with a hole: nothing to scan
    if (arg[0] == '-') {
      // Only one letter is examined: the one after "-" or after "--".
      char letter = arg[1] == '-' ? arg[2] : arg[1];
      switch (letter) {
        case 'c': s.create = true; expect_user = true; break;
        case 'u': s.read = true; expect_user = true; break;
        case 'f': expect_file = true; break;
        case 's': s.sig = true; break;
        case 't': s.user_mode = true; break;
        case 'h': s.outcome = scan_outcome::help; return s;
        case 'v': s.outcome = scan_outcome::version; return s;
        default:
          s.outcome = scan_outcome::unknown_option;
          s.option = arg;
          return s;
      }
    } else if (expect_user) {
      s.user_path = arg;
      expect_user = false;
      expect_file = false;
    } else if (expect_file) {
      s.file_path = arg;
      expect_file = false;
    } else {
      s.key_path = arg;
    }
  }

  if (s.key_path == nullptr) s.outcome = scan_outcome::no_file;
  else if (s.sig) s.outcome = scan_outcome::sig;
  else if (s.create) s.outcome = scan_outcome::create;
  else if (s.read) s.outcome = scan_outcome::read;
  else s.outcome = scan_outcome::no_option;
  return s;
}

}  // namespace oskel

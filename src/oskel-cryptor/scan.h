// The command line read into the choice it makes, with nothing done yet:
// parse_file_data prints, stores the user flag and runs the command that the
// scan selected.
#ifndef OSKEL_FRONTEND_SCAN_H
#define OSKEL_FRONTEND_SCAN_H

namespace oskel {

enum class scan_outcome {
  help,            // -h: print the help, result 0
  version,         // -v: print the version, result 0
  unknown_option,  // an option of another letter: its error line, result 1
  no_file,         // no arguments, or no value became the key path
  no_option,       // a key path but no command flag
  sig,             // the signature command on the key path
  create,          // the encryption command
  read,            // the decryption command
};

// One scan from left to right. The paths point into the argument vector.
// A scan that ends early (help, version, an unknown option) leaves the later
// arguments unexamined and gives the flags as they stood then.
struct selection {
  scan_outcome outcome = scan_outcome::no_file;
  const char *key_path = nullptr;
  const char *user_path = nullptr;
  const char *file_path = nullptr;
  bool sig = false, create = false, read = false;
  bool user_mode = false;          // -t: the user flag to store
  const char *option = nullptr;    // the unknown option, whole
};

selection scan_arguments(int argc, char **argv);

}  // namespace oskel

#endif

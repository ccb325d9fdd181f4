// The command-line scan, held against a literal reading of the rules: an
// argument that starts with '-' is an option named by one letter (the
// second character, or the third after "--"); any other is a value, taken
// by the user path, the file path or the key path as they are expected.
// The input is the argument vector, its arguments separated by zero bytes;
// an argument of the one byte 0xFF stands for a hole (a null pointer) in a
// host's vector.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "oskel-cryptor/scan.h"

namespace {

using oskel::scan_outcome;

// Indices into the vector, -1 for none.
struct expected {
  scan_outcome outcome = scan_outcome::no_file;
  int key = -1, user = -1, file = -1, option = -1;
  bool sig = false, create = false, read = false, user_mode = false;
};

expected literal(const std::vector<char *> &argv) {
  expected e;
  const int argc = static_cast<int>(argv.size());
  if (argc <= 1) return e;
  bool want_user = false, want_file = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      if (want_user) {
        e.user = i;
        want_user = want_file = false;
      } else if (want_file) {
        e.file = i;
        want_file = false;
      } else {
        e.key = i;
      }
      continue;
    }
    const std::size_t at = arg.size() > 1 && arg[1] == '-' ? 2 : 1;
    const char letter = at < arg.size() ? arg[at] : '\0';
    if (letter == 'c') {
      e.create = want_user = true;
    } else if (letter == 'u') {
      e.read = want_user = true;
    } else if (letter == 'f') {
      want_file = true;
    } else if (letter == 's') {
      e.sig = true;
    } else if (letter == 't') {
      e.user_mode = true;
    } else {
      e.outcome = letter == 'h' ? scan_outcome::help : letter == 'v' ? scan_outcome::version : scan_outcome::unknown_option;
      if (e.outcome == scan_outcome::unknown_option) e.option = i;
      return e;
    }
  }
  e.outcome = e.key < 0 ? scan_outcome::no_file
              : e.sig   ? scan_outcome::sig
              : e.create ? scan_outcome::create
              : e.read  ? scan_outcome::read
                        : scan_outcome::no_option;
  return e;
}

int index_of(const std::vector<char *> &argv, const char *p) {
  if (p == nullptr) return -1;
  for (std::size_t i = 0; i < argv.size(); ++i)
    if (argv[i] == p) return static_cast<int>(i);
  return -2;  // points outside the vector
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The arguments stay where they are in one copy of the input, each ended
  // by its zero byte.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  std::vector<char *> argv;
  for (std::size_t i = 0; size > 0 && i < text.size(); i += std::strlen(text.data() + i) + 1) {
    char *a = text.data() + i;
    argv.push_back(a[0] == '\xff' && a[1] == '\0' ? nullptr : a);
  }
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  const oskel::selection s = oskel::scan_arguments(argc, argv.data());
  argv.pop_back();
  const expected e = literal(argv);
  harness::check(s.outcome == e.outcome, "outcome differs");
  harness::check(index_of(argv, s.key_path) == e.key, "key path differs");
  harness::check(index_of(argv, s.user_path) == e.user, "user path differs");
  harness::check(index_of(argv, s.file_path) == e.file, "file path differs");
  harness::check(index_of(argv, s.option) == e.option, "unknown option differs");
  harness::check(s.sig == e.sig && s.create == e.create && s.read == e.read, "command flags differ");
  harness::check(s.user_mode == e.user_mode, "user flag differs");
  return 0;
}

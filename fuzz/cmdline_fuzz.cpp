// parse_file_data on an arbitrary argument vector, with arbitrary standard
// input, in a scratch directory that holds a signature file, a user file, an
// input file, a short signature file, a directory and a symbolic link to the
// signature file. Paths stay inside it: a '/' in an argument becomes '_' and
// ".." becomes "_.". After every run the directory is checked: only the
// selected command's target may have changed, and only as that command
// allows (a failure leaves it as it was, except that a verification error
// leaves what was decrypted at an output that did not exist); nothing else
// appears; a new file is owner-only.
//
// Input: the argument count, the arguments each ended by a zero byte, then
// standard input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "model.h"
#include "modestate/modestate.h"
#include "oskel/oskel-cryptor.h"
#include "oskel_defaults.h"

namespace {

const model::table key = model::key_table("command line fuzzing");
std::map<std::string, std::string> fixtures;
std::string dir;

// Which command the scan selects, and the path it writes.
struct selection {
  char command = 0;  // 's', 'c', 'u', or 0 when none runs
  const char *target = nullptr;
};

selection scan(const std::vector<char *> &argv) {
  const char *key_path = nullptr, *user_path = nullptr, *file_path = nullptr;
  bool sig = false, create = false, read = false, expect_user = false, expect_file = false;
  for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
    const char *a = argv[i];
    if (a[0] == '-') {
      switch (a[1] == '-' ? a[2] : a[1]) {
        case 'c': create = expect_user = true; break;
        case 'u': read = expect_user = true; break;
        case 'f': expect_file = true; break;
        case 's': sig = true; break;
        case 't': break;
        default: return {};  // help, version, unknown option
      }
    } else if (expect_user) {
      user_path = a;
      expect_user = expect_file = false;
    } else if (expect_file) {
      file_path = a;
      expect_file = false;
    } else {
      key_path = a;
    }
  }
  if (key_path == nullptr) return {};
  if (sig) return {'s', key_path};
  if (create) return {'c', user_path};
  if (read) return {'u', file_path};
  return {};
}

void reset_dir() {
  harness::clear_dir(dir);
  for (const auto &[name, bytes] : fixtures) harness::write_file(dir + "/" + name, bytes);
  ::mkdir((dir + "/dir").c_str(), 0755);
  if (::symlink("key.sig", (dir + "/link.sig").c_str()) != 0) harness::fail("cannot make a link");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  dir = harness::path("cmd");
  ::mkdir(dir.c_str(), 0755);
  if (::chdir(dir.c_str()) != 0) harness::fail("cannot enter the scratch directory");
  fixtures["key.sig"] = std::string(key.begin(), key.end());
  fixtures["short.sig"] = fixtures["key.sig"].substr(0, 255);
  fixtures["in"] = "plain text to protect\n";
  fixtures["u.bin"] = model::user_file(key, OSKEL_DEFAULT_LOGIN, OSKEL_DEFAULT_PASSWORD, fixtures["in"]);
  fixtures["t.bin"] = model::user_file(key, "ann", "pw", "typed\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  harness::reader in{data, size};
  std::size_t count = in.byte() % 12;
  std::vector<std::string> args;
  for (std::size_t i = 0; i < count && in.size > 0; ++i) {
    const void *end = std::memchr(in.data, 0, in.size);
    std::size_t len = end ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(end) - in.data) : in.size;
    std::string a = in.take(len);
    in.byte();  // the terminator
    for (char &c : a)
      if (c == '/') c = '_';
    if (a == "..") a = "_.";
    args.push_back(a);
  }
  reset_dir();
  harness::feed_stdin(in.rest());

  std::vector<char *> argv;
  argv.push_back(const_cast<char *>("oskel-cryptor"));
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  selection sel = scan(argv);

  __api_detach();
  harness::begin_capture();
  int result = parse_file_data(static_cast<int>(argv.size() - 1), argv.data());
  std::string said = harness::end_capture();
  harness::check(result == 0 || result == 1, "a result other than 0 or 1");

  std::string target = sel.target ? sel.target : "";
  if (target == "link.sig") target = "key.sig";  // written through the link
  bool verification = said.size() >= model::error_line(model::verification).size() &&
                      said.compare(said.size() - model::error_line(model::verification).size(), std::string::npos,
                                   model::error_line(model::verification)) == 0;
  const bool target_new = fixtures.find(target) == fixtures.end();
  bool target_may_change = sel.command != 0 && (result == 0 || (sel.command == 'u' && verification && target_new));

  for (const auto &name : harness::list_dir(dir)) {
    std::string p = dir + "/" + name;
    if (name == "dir" || name == "link.sig") {
      struct stat st;
      harness::check(::lstat(p.c_str(), &st) == 0 && (name == "dir" ? S_ISDIR(st.st_mode) : S_ISLNK(st.st_mode)),
                     "a fixture changed its type", name);
      continue;
    }
    std::string bytes;
    harness::read_file(p, bytes);
    auto fixture = fixtures.find(name);
    if (name == target && target_may_change) {
      if (fixture == fixtures.end()) harness::check(harness::file_mode(p) == 0600, "a new file is not owner-only", name);
      continue;
    }
    harness::check(fixture != fixtures.end(), "a file was left behind", name);
    harness::check(bytes == fixture->second, "a file changed that the command must leave alone", name);
  }
  for (const auto &[name, bytes] : fixtures) {
    struct stat st;
    harness::check(::lstat((dir + "/" + name).c_str(), &st) == 0, "a fixture was removed", name);
  }
  return 0;
}

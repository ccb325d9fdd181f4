// What every fuzz target shares: a scratch directory of its own, standard
// output captured in a file there (so the commands' prompts and error lines
// can be checked and never reach the terminal), standard input fed from a
// file, whole-file reads and writes, and the check that nothing was left
// behind.
#ifndef OSKEL_FUZZ_HARNESS_H
#define OSKEL_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace harness {

// Creates the scratch directory (the tests' temp_dir, under TMPDIR) and
// redirects standard output on the first call; removes the directory at exit.
const std::string &scratch();
std::string path(const std::string &name);  // scratch() + "/" + name

void write_file(const std::string &path, const std::string &bytes);
// False when the file does not exist.
bool read_file(const std::string &path, std::string &bytes);
void remove_file(const std::string &path);
// Removes everything in a directory.
void clear_dir(const std::string &dir);
std::vector<std::string> list_dir(const std::string &dir);
unsigned file_mode(const std::string &path);  // permission bits, 0 when absent

// Standard input reads `bytes` from the start, with a fresh stream state.
void feed_stdin(const std::string &bytes);

// Empties the captured standard output, and returns what was written since.
void begin_capture();
std::string end_capture();

// Aborts with a message, so that libFuzzer keeps the input as a crash.
[[noreturn]] void fail(const char *what, const std::string &detail = "");
inline void check(bool ok, const char *what, const std::string &detail = "") {
  if (!ok) fail(what, detail);
}

// Aborts when `dir` holds anything but the names given.
void expect_only(const std::string &dir, const std::vector<std::string> &names);

// Splits fuzz input into pieces.
struct reader {
  const std::uint8_t *data;
  std::size_t size;
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string take(std::size_t n) {
    n = n < size ? n : size;
    std::string s(reinterpret_cast<const char *>(data), n);
    data += n;
    size -= n;
    return s;
  }
  std::string rest() { return take(size); }
};

}  // namespace harness

#endif

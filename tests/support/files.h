// Scratch directories and whole-file reads and writes for the tests.
#ifndef OSKEL_TEST_FILES_H
#define OSKEL_TEST_FILES_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace oskel_test {

// A fresh directory under the system's temporary directory (or under
// `base`), removed with everything in it when the object goes.
struct temp_dir {
  std::string path;
  temp_dir();
  explicit temp_dir(const std::string &base);
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644);
bool file_exists(const std::string &path);
mode_t file_mode(const std::string &path);          // permission bits
std::vector<std::string> list_dir(const std::string &path);  // names, sorted, without . and ..
std::string fixture(const std::string &name);       // bytes of tests/fixtures/<name>
std::string fixture_path(const std::string &name);

// True when a file of no name can be opened in `dir` (O_TMPFILE): not on
// every file system or kernel, and not where a filter refuses it.
bool unnamed_files_in(const std::string &dir);

// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, unsigned seed);

// The error line the program prints for `message`.
std::string error_line(const std::string &message);

}  // namespace oskel_test

#endif

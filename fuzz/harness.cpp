/*
 * Runs the code under test against real files: a scratch directory made on first use, with
 * standard input and output redirected to files inside it. A target feeds input, begins a capture,
 * makes its call and ends the capture to get the printed text. The scratch directory must exist
 * before a capture begins, because that empties whatever descriptor 1 refers to. Failed checks
 * report on standard error, which stays out of the capture, and abort.
 */
#include "harness.h"

#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace harness {

namespace {

// The tests' scratch directory, removed with everything in it at exit.
oskel_test::temp_dir *scratch_dir;

void at_exit() {
  delete scratch_dir;
  scratch_dir = nullptr;
}

}  // namespace

const std::string &scratch() {
  if (scratch_dir != nullptr) return scratch_dir->path;
  // Set before the calls to path and feed_stdin below, which both come back into scratch; they
  // would recurse without end if the pointer were still null.
  scratch_dir = new oskel_test::temp_dir;
  std::atexit(at_exit);
  // Appending, so that emptying the file is all a new capture needs.
  int fd = ::open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) fail("cannot redirect standard output");
  ::close(fd);
  feed_stdin("");
  return scratch_dir->path;
}

std::string path(const std::string &name) { return scratch() + "/" + name; }

void write_file(const std::string &p, const std::string &bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot write", p);
  std::size_t done = 0;
  // A write may take only part of the bytes, so each round goes on from where the last one
  // stopped.
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) fail("cannot write", p);
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

bool read_file(const std::string &p, std::string &bytes) {
  bytes.clear();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) fail("cannot read", p);
    if (got == 0) break;
    bytes.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

void remove_file(const std::string &p) { ::unlink(p.c_str()); }

std::vector<std::string> list_dir(const std::string &dir) { return oskel_test::list_dir(dir); }

void clear_dir(const std::string &dir) {
  for (const auto &n : list_dir(dir)) {
    std::string p = dir + "/" + n;
    struct stat st;
    // lstat does not follow links, so a link to a directory is unlinked and the directory it
    // points to keeps its contents.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      clear_dir(p);
      ::rmdir(p.c_str());
    } else {
      ::unlink(p.c_str());
    }
  }
}

unsigned file_mode(const std::string &p) { return oskel_test::file_mode(p); }

void feed_stdin(const std::string &bytes) {
  std::string p = path("stdin");
  write_file(p, bytes);
  // Reopening also drops what stdio had buffered and clears the end-of-file flag, so nothing of an
  // earlier input is left.
  if (std::freopen(p.c_str(), "rb", stdin) == nullptr) fail("cannot reopen standard input");
}

void begin_capture() {
  // Text still buffered must go out before the file is emptied, or it would show up in the new
  // capture.
  std::fflush(stdout);
  if (::ftruncate(STDOUT_FILENO, 0) != 0) fail("cannot empty the captured output");
}

std::string end_capture() {
  std::fflush(stdout);
  std::string out;
  read_file(path("stdout"), out);
  return out;
}

void fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "\nFUZZ CHECK FAILED: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes):", detail.size());
    for (std::size_t i = 0; i < detail.size() && i < 200; ++i)
      std::fprintf(stderr, " %02x", static_cast<unsigned char>(detail[i]));
    std::fprintf(stderr, "\n");
  }
  // abort skips the atexit handlers, so at_exit does not run and the scratch files stay for
  // inspection.
  std::abort();
}

void expect_only(const std::string &dir, const std::vector<std::string> &names) {
  for (const auto &n : list_dir(dir))
    if (std::find(names.begin(), names.end(), n) == names.end()) fail("a file was left behind", n);
}

}  // namespace harness

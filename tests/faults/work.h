// The scratch folder the fault tests start from, and the checks they share.
#ifndef OSKEL_FAULTS_WORK_H
#define OSKEL_FAULTS_WORK_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "oskel_defaults.h"
#include "support/files.h"
#include "support/program.h"

namespace faults {

using namespace oskel_test;

inline const std::string file_read = error_line("File read error!");
inline const std::string wrong_owner = error_line("The password or login is incorrect!");
inline const std::string verification = error_line("Verification error! Request the data again.");
inline const std::string wrong_format = error_line("The file is in the wrong format!");
inline const std::string defaults = std::string(OSKEL_DEFAULT_LOGIN) + "\n" + OSKEL_DEFAULT_PASSWORD + "\n";
inline const std::string previous = "previous bytes";

// A signature file, an input file, its user file (default credentials), a
// typed user file for "ann" / "pw", and an empty directory.
struct work : temp_dir {
  std::string key = fixture("user/key.sig");
  std::string plain = random_bytes(3000, 5);
  work() {
    write_file(*this / "key.sig", key);
    write_file(*this / "in", plain);
    EXPECT_EQ(run({"key.sig", "--create-user", "u.bin", "--file", "in"}, "", path).status, 0);
    EXPECT_EQ(run({"-t", "key.sig", "--create-user", "t.bin", "--file", "in"}, "ann\npw\npw\n", path).status, 0);
    ::mkdir((*this / "dir").c_str(), 0755);
  }
};

// Held for as long as a test changes the machine's fs.protected_* settings
// (exclusive) or counts on their value (shared). Another run of the suite at
// the same time (another build of the tree, another checkout) then waits:
// neither sees the other's value nor puts back one the other set.
struct kernel_settings_lock {
  int fd = ::open("/tmp/oskel-tests-kernel-settings.lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  explicit kernel_settings_lock(bool exclusive) {
    while (fd >= 0 && ::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  ~kernel_settings_lock() {
    if (fd >= 0) ::close(fd);
  }
  kernel_settings_lock(const kernel_settings_lock &) = delete;
  kernel_settings_lock &operator=(const kernel_settings_lock &) = delete;
};

// Temporary files are hidden names beside their target; none may remain.
inline void expect_no_temporary_files(const std::string &dir) {
  for (const auto &name : list_dir(dir)) EXPECT_NE(name[0], '.') << "left in " << dir << ": " << name;
}

// A memory file system of `kib` KiB, mounted in a mount namespace of this
// process's own, so nobody else sees it. Needs the right to mount (root);
// `dir` stays empty when that is not given.
struct small_disk {
  std::string dir;
  explicit small_disk(int kib) {
    if (::unshare(CLONE_NEWNS) != 0) return;
    // Source and type are ignored for a change of propagation.
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) return;
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/oskel-disk-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    std::string size = "size=" + std::to_string(kib) + "k";
    if (::mount("tmpfs", tmpl.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      ::rmdir(tmpl.c_str());
      return;
    }
    dir = tmpl;
  }
  ~small_disk() {
    if (dir.empty()) return;
    ::umount2(dir.c_str(), MNT_DETACH);
    ::rmdir(dir.c_str());
  }
  std::string operator/(const std::string &name) const { return dir + "/" + name; }
  // Takes up every free byte.
  void fill() {
    std::ofstream f(*this / "filler", std::ios::binary);
    std::string block(4096, 'f');
    while (f.write(block.data(), static_cast<std::streamsize>(block.size())) && f.flush()) {
    }
  }
};

#define SKIP_WITHOUT(disk) \
  if ((disk).dir.empty()) GTEST_SKIP() << "cannot mount a file system here (needs root): " << std::strerror(errno)

#ifdef OSKEL_FAIL_SHIM
// Runs the program with the calls that `failures` lists ("linkat=28")
// failing. Returns the run, or a status of -1 where the shim cannot be
// loaded into the program (under valgrind).
inline run_result run_failing(const std::string &failures, const std::vector<std::string> &args, const std::string &cwd,
                              const std::string &input = "") {
  if (under_valgrind()) return {};
  before_exec = [&failures] {
    ::setenv("LD_PRELOAD", OSKEL_FAIL_SHIM, 1);
    ::setenv("OSKEL_FAIL", failures.c_str(), 1);
    // The address sanitizer's runtime wants to come first; the shim calls
    // nothing it watches.
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  };
  run_result r = run(args, input, cwd);
  before_exec = nullptr;
  return r;
}

#define SKIP_UNDER_VALGRIND() \
  if (under_valgrind()) GTEST_SKIP() << "the shim is not loaded into programs run under valgrind"
#endif

}  // namespace faults

#endif

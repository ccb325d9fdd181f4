// The scratch folder the fault tests start from, and the checks they share.
#ifndef OSKEL_FAULTS_WORK_H
#define OSKEL_FAULTS_WORK_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "oskel_defaults.h"
#include "support/files.h"
#include "support/program.h"
#include "support/suite_lock.h"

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

// The suite_lock held for as long as a test changes the machine's
// fs.protected_* settings (exclusive) or counts on their value (shared).
// Another run of the suite at the same time (another build of the tree,
// another checkout) then waits: neither sees the other's value nor puts
// back one the other set.
inline const char *const kernel_settings = "kernel-settings";

// Temporary files are hidden names beside their target; none may remain.
inline void expect_no_temporary_files(const std::string &dir) {
  for (const auto &name : list_dir(dir)) EXPECT_NE(name[0], '.') << "left in " << dir << ": " << name;
}

// The mount point of the mount with id `id`, as this process's root sees
// it, or "" where that mount's root lies outside this root (a chroot whose
// root is no mount point).
inline std::string mount_point(unsigned long long id) {
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    unsigned long long mount_id = 0;
    std::string parent, numbers, root, point;
    if (!(fields >> mount_id >> parent >> numbers >> root >> point) || mount_id != id) continue;
    // Spaces and the like are written as octal escapes ("\040").
    std::string plain;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        plain += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        plain += point[i];
      }
    }
    return plain;
  }
  return "";
}

// The id of the mount `path` lies on, as the descriptor's entry in
// /proc/self/fdinfo tells it (kernels before 5.8 have no mount id in
// statx()), or -1.
inline long long fdinfo_mount_id(const std::string &path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  long long id = -1;
  {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string word; info >> word;)
      if (word == "mnt_id:" && (info >> id)) break;
  }
  ::close(fd);
  return id;
}

// Where the mount `path` lies on is mounted: by the mount id statx() gives,
// or where it gives none or one /proc/self/mountinfo does not list (qemu's
// user mode passes the field on as 0), by the one /proc/self/fdinfo gives.
// "" when neither is listed; `known` tells whether an id was had at all.
inline std::string mount_point_of(const std::string &path, bool &known) {
  struct statx sx;
  known = false;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0) {
    known = true;
    if (std::string point = mount_point(sx.stx_mnt_id); !point.empty()) return point;
  }
  const long long id = fdinfo_mount_id(path);
  if (id < 0) return "";
  known = true;
  return mount_point(static_cast<unsigned long long>(id));
}

// How the mount with the unique id `id` passes mounts on (MS_SHARED,
// MS_SLAVE, MS_PRIVATE bits), as statmount() (Linux 6.8) tells it; false
// where the kernel cannot tell.
inline bool mount_propagation(std::uint64_t id, std::uint64_t &propagation) {
#ifdef SYS_statmount
  const long number = SYS_statmount;
#else
  const long number = 457;  // the same number on every architecture
#endif
  struct {
    std::uint32_t size, spare;
    std::uint64_t mnt_id, param;
  } request = {24, 0, id, 0x2 /* STATMOUNT_MNT_BASIC */};
  // The reply's fixed part, and room for what newer kernels add to it.
  union {
    struct {
      std::uint32_t size, spare;
      std::uint64_t mask;
      std::uint32_t dev_major, dev_minor;
      std::uint64_t magic;
      std::uint32_t sb_flags, fs_type;
      std::uint64_t mnt_id, parent_id;
      std::uint32_t mnt_id_old, parent_id_old;
      std::uint64_t attr, propagation;
    } fields;
    std::uint64_t room[512];
  } reply = {};
  if (::syscall(number, &request, &reply, sizeof reply, 0) != 0 || (reply.fields.mask & 0x2) == 0) return false;
  propagation = reply.fields.propagation;
  return true;
}

// Where the mount `path` lies on is out of this root's sight (a chroot whose
// root is no mount point), the folder at the top of `path` is bound onto
// itself, so that a mount of this namespace holds `path` in sight: only
// where a mount made on the hidden one would not be seen outside this
// namespace, which this namespace then cannot change. Returns "", or why
// not.
inline std::string bind_in_sight(const std::string &path) {
  const std::string outside = "the mount that holds " + path + " lies outside this root";
  if (path.size() < 2 || path[0] != '/') return outside;
  const std::string top = path.substr(0, path.find('/', 1));
  struct statx sx;
  std::uint64_t propagation = 0;
  if (::statx(AT_FDCWD, top.c_str(), 0, 0x4000 /* STATX_MNT_ID_UNIQUE */, &sx) != 0 || (sx.stx_mask & 0x4000) == 0 ||
      !mount_propagation(sx.stx_mnt_id, propagation))
    return outside + ", and the kernel cannot tell whether a mount made there would be seen outside this "
                     "namespace (statmount, Linux 6.8)";
  if ((propagation & MS_SHARED) != 0)
    return outside + " and is shared with another mount namespace: a mount made there would be seen in it";
  if (::mount(top.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return outside + ", and " + top + " cannot be bound onto itself: " + std::strerror(errno);
  return "";
}

// Gives this process a mount namespace of its own in which whatever is
// mounted on `path` is seen by nobody else: the mount `path` lies on is
// made private there (only that one: the root of a chroot need not be a
// mount point at all, and then a mount is made in sight). Returns "", or
// the reason it cannot be done.
inline std::string own_mount_namespace(const std::string &path) {
  if (::geteuid() != 0) return "mounting needs root";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + std::strerror(errno);
  bool known = false;
  std::string point = mount_point_of(path, known);
  if (!known) return "the kernel does not tell which mount holds " + path;
  if (point.empty()) {
    if (std::string why = bind_in_sight(path); !why.empty()) return why;
    point = mount_point_of(path, known);
    if (point.empty()) return "the mount that holds " + path + " lies outside this root, also once bound in sight";
  }
  // The kernel ignores source and type when it only changes propagation;
  // they are given anyway, as valgrind checks that both point somewhere.
  if (::mount("none", point.c_str(), "none", MS_PRIVATE, nullptr) != 0)
    return "cannot make the mount on " + point + " private: " + std::strerror(errno);
  return "";
}

// A memory file system of `kib` KiB, mounted in a mount namespace of this
// process's own, so nobody else sees it. `dir` stays empty, and `why` says
// why, when it cannot be mounted.
struct small_disk {
  std::string dir, why;
  explicit small_disk(int kib) {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/oskel-disk-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      why = std::string("no scratch folder: ") + std::strerror(errno);
      return;
    }
    why = own_mount_namespace(tmpl);
    std::string size = "size=" + std::to_string(kib) + "k";
    if (why.empty() && ::mount("tmpfs", tmpl.c_str(), "tmpfs", 0, size.c_str()) != 0)
      why = std::string("cannot mount a memory file system: ") + std::strerror(errno);
    if (!why.empty()) {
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
  if ((disk).dir.empty()) GTEST_SKIP() << "cannot mount a file system here: " << (disk).why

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

// The spool where a container or a service runs the program: in a memory
// cgroup of its own, whose limit the kernel enforces by killing the
// process, and beside a /tmp and a /dev/shm too small, read-only or both.
// The spool keeps within what the cgroup allows and moves to the place
// that has room; every byte arrives, or the command fails and leaves
// nothing.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "faults/work.h"

namespace faults {
namespace {

bool in_memory(const std::string &dir) {
  struct statfs fs;
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

bool write_text(const std::string &path, const std::string &text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

bool listed(const std::string &list, const std::string &word) {
  std::istringstream words(list);
  for (std::string w; words >> w;)
    if (w == word) return true;
  return false;
}

// The folder the hierarchy `type` ("cgroup2", or "cgroup" with `option`
// among its options) shows this process's cgroup in, from
// /proc/self/cgroup's line for it (`line_wanted`) and the mount's root.
std::string own_cgroup_dir(const std::string &type, const std::string &option,
                           bool (*line_wanted)(const std::string &ids, const std::string &controllers)) {
  std::string path;
  bool found = false;
  std::ifstream self("/proc/self/cgroup");
  for (std::string line; !found && std::getline(self, line);) {
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    if (!line_wanted(line.substr(0, first), line.substr(first + 1, second - first - 1))) continue;
    path = line.substr(second + 1);
    found = true;
  }
  if (!found) return "";
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, word, fstype, source, super;
    fields >> id >> parent >> numbers >> root >> point;
    while (fields >> word && word != "-") {
    }
    fields >> fstype >> source >> super;
    std::replace(super.begin(), super.end(), ',', ' ');
    if (fstype != type || (!option.empty() && !listed(super, option))) continue;
    if (root == "/") return point + (path == "/" ? "" : path);
    if (path.compare(0, root.size(), root) == 0) return point + path.substr(root.size());
  }
  return "";
}

// A memory cgroup of this test's own, below the one it runs in, that lets
// what runs in it take `limit` bytes and no swap: on cgroup v2 where its
// memory controller can be had, else on cgroup v1. `why` says why neither
// can be made.
struct memory_cgroup {
  std::string dir, why, version;
  explicit memory_cgroup(unsigned long long limit) {
    const std::string name = "/oskel-test-limit-" + std::to_string(::getpid());
    const std::string v2 = make_v2(name, limit);
    if (v2.empty()) return;
    const std::string v1 = make_v1(name, limit);
    if (v1.empty()) return;
    why = "no memory cgroup of its own: cgroup v2: " + v2 + "; cgroup v1: " + v1;
  }
  ~memory_cgroup() {
    // Emptied when the last process in it has been waited for; the
    // kernel may take a moment to let it go.
    for (int i = 0; !dir.empty() && i < 100 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  memory_cgroup(const memory_cgroup &) = delete;
  memory_cgroup &operator=(const memory_cgroup &) = delete;

  // Moves the calling process in; in the child, just before the program.
  void enter() const {
    char pid[32];
    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(::getpid()));
    if (!write_text(dir + "/cgroup.procs", pid)) ::_exit(125);
  }

 private:
  std::string make_v2(const std::string &name, unsigned long long limit) {
    const std::string own = own_cgroup_dir("cgroup2", "", [](const std::string &ids, const std::string &controllers) {
      return ids == "0" && controllers.empty();
    });
    if (own.empty()) return "not mounted";
    if (!listed(read_file(own + "/cgroup.controllers"), "memory")) return "its memory controller is not available";
    // Below its own cgroup, where that can give the controller to the
    // cgroups below it (a cgroup that holds processes, not the root,
    // cannot); else beside it, where its parent already does.
    if (listed(read_file(own + "/cgroup.subtree_control"), "memory") ||
        write_text(own + "/cgroup.subtree_control", "+memory"))
      return make(own + name, "cgroup v2", "memory.max", limit, "memory.swap.max", "0");
    const std::string parent = own.substr(0, own.rfind('/'));
    if (listed(read_file(parent + "/cgroup.subtree_control"), "memory"))
      return make(parent + name, "cgroup v2", "memory.max", limit, "memory.swap.max", "0");
    return "the memory controller is given neither to the cgroups below " + own + " nor to those beside it";
  }
  std::string make_v1(const std::string &name, unsigned long long limit) {
    const std::string own = own_cgroup_dir("cgroup", "memory", [](const std::string &, const std::string &controllers) {
      std::string words = controllers;
      std::replace(words.begin(), words.end(), ',', ' ');
      return listed(words, "memory");
    });
    if (own.empty()) return "no hierarchy with the memory controller is mounted";
    // The limit with swap counted in, where the kernel counts it, keeps
    // swap out.
    return make(own + name, "cgroup v1", "memory.limit_in_bytes", limit, "memory.memsw.limit_in_bytes",
                std::to_string(limit));
  }
  // The cgroup at `path` with `limit` in `limit_file`, and `no_swap` in
  // `swap_file` where the kernel has it.
  std::string make(const std::string &path, const char *kind, const char *limit_file, unsigned long long limit,
                   const char *swap_file, const std::string &no_swap) {
    if (::mkdir(path.c_str(), 0755) != 0) return "cannot make " + path + ": " + std::strerror(errno);
    if (!write_text(path + "/" + limit_file, std::to_string(limit))) {
      const std::string reason = std::string("cannot set ") + limit_file + ": " + std::strerror(errno);
      ::rmdir(path.c_str());
      return reason;
    }
    (void)write_text(path + "/" + swap_file, no_swap);
    dir = path;
    version = kind;
    return "";
  }
};

// A pipe into a pipe, several times the cgroup's limit: the spool in
// memory would be charged to the cgroup and could not be pushed out, so
// the kernel would kill the program; it goes to the disk instead, and the
// output is the same bytes as from a file into a file.
TEST(Limits, APipeIntoAPipeInAMemoryCgroup) {
  if (under_valgrind()) GTEST_SKIP() << "128 MiB through the program takes minutes under valgrind";
  constexpr unsigned long long limit = 32ull << 20;
  memory_cgroup cgroup(limit);
  if (cgroup.dir.empty()) GTEST_SKIP() << cgroup.why;
  // The disk place: /tmp, or this folder where /tmp is in memory too.
  std::string tmpdir;
  if (in_memory("/tmp")) {
    tmpdir = std::filesystem::current_path().string();
    if (in_memory(tmpdir)) GTEST_SKIP() << "no folder on a disk to spool in: /tmp and " << tmpdir << " are in memory";
  }
  work w;
  const std::string data = random_bytes(4 * limit, 23);
  write_file(w / "data", data);
  ASSERT_EQ(run({"key.sig", "--create-user", "data.bin", "--file", "data"}, "", w.path).status, 0);
  const std::string expected = read_file(w / "data.bin");
  ::unlink((w / "data").c_str());
  ::unlink((w / "data.bin").c_str());
  before_exec = [&] {
    cgroup.enter();
    if (tmpdir.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
  };
  auto r = run({"key.sig", "--create-user", "/dev/stdout", "--file", "/dev/stdin"}, data, w.path);
  before_exec = nullptr;
  SCOPED_TRACE(cgroup.version);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0) << "137 is a kill by the kernel for want of memory";
  EXPECT_TRUE(r.out == expected) << r.out.size() << " bytes of " << expected.size();
}

// A memory file system of `mib` MiB mounted on `path` (read-only where
// asked), seen by this process and what it starts alone; unmounted at the
// end of its scope. Where the program under test lies below `path` (a
// build in /tmp), its folder is bound back in at the same place, so that it
// can still be started; `kept` names the top folder that this leaves there.
struct mounted_tmpfs {
  std::string path, why, kept;
  mounted_tmpfs(const std::string &where, int mib, bool read_only) : path(where) {
    why = own_mount_namespace(path);
    if (!why.empty()) return;
    const std::string program = OSKEL_BINARY;
    const std::string folder = program.substr(0, program.rfind('/'));
    const bool below = folder.compare(0, path.size() + 1, path + "/") == 0;
    const int held = below ? ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    const std::string size = "size=" + std::to_string(mib) + "m";
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      why = "cannot mount a memory file system on " + path + ": " + std::strerror(errno);
    } else if (below) {
      kept = folder.substr(path.size() + 1, folder.find('/', path.size() + 1) - path.size() - 1);
      const std::string from = "/proc/self/fd/" + std::to_string(held);
      std::error_code made;
      std::filesystem::create_directories(folder, made);
      if (held < 0 || made || ::mount(from.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        why = "cannot keep the program's folder " + folder + " in sight below " + path;
    }
    if (held >= 0) ::close(held);
    if (why.empty() && read_only && ::mount("none", path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, size.c_str()) != 0)
      why = "cannot make the memory file system on " + path + " read-only: " + std::strerror(errno);
  }
  ~mounted_tmpfs() {
    if (why.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
  // What the file system holds, but the folder kept in sight.
  std::vector<std::string> names() const {
    std::vector<std::string> all = list_dir(path);
    std::erase(all, kept);
    return all;
  }
  mounted_tmpfs(const mounted_tmpfs &) = delete;
  mounted_tmpfs &operator=(const mounted_tmpfs &) = delete;
};

// A pipe into a pipe with TMPDIR unset, beside a /tmp and a /dev/shm of
// their own: a spool that fills the one goes on in the other, and where
// neither has room the command fails and both are left empty.
TEST(Limits, SmallTemporaryPlaces) {
  if (under_valgrind()) GTEST_SKIP() << "valgrind keeps files of its own in /tmp, which these cases fill or lock";
  struct Case {
    const char *name;
    int tmp_mib;  // the size of /tmp
    bool tmp_read_only;
    int shm_mib;  // the size of /dev/shm
    int status;
  } cases[] = {
      {.name = "a small /tmp beside a larger /dev/shm", .tmp_mib = 16, .tmp_read_only = false, .shm_mib = 64,
       .status = 0},
      {.name = "a read-only /tmp", .tmp_mib = 16, .tmp_read_only = true, .shm_mib = 64, .status = 0},
      {.name = "neither has room", .tmp_mib = 16, .tmp_read_only = false, .shm_mib = 16, .status = 1},
  };
  const std::string data = random_bytes(24 << 20, 29);
  std::string expected;
  {
    work w;
    write_file(w / "data", data);
    ASSERT_EQ(run({"key.sig", "--create-user", "data.bin", "--file", "data"}, "", w.path).status, 0);
    expected = read_file(w / "data.bin");
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The program runs in a folder held open, which the mount on /tmp
    // may hide.
    work w;
    const int here = ::open(w.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(here, 0);
    struct closer {
      int fd;
      ~closer() { ::close(fd); }
    } close_here{here};
    {
      mounted_tmpfs tmp("/tmp", c.tmp_mib, c.tmp_read_only);
      if (!tmp.why.empty()) GTEST_SKIP() << tmp.why;
      mounted_tmpfs shm("/dev/shm", c.shm_mib, false);
      if (!shm.why.empty()) GTEST_SKIP() << shm.why;
      before_exec = [here] {
        if (::fchdir(here) != 0) ::_exit(125);
        ::unsetenv("TMPDIR");
      };
      auto r = run({"key.sig", "--create-user", "/dev/stdout", "--file", "/dev/stdin"}, data, ".");
      before_exec = nullptr;
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(r.out == (c.status == 0 ? expected : "")) << r.out.size() << " bytes";
      EXPECT_EQ(r.err, c.status == 0 ? "" : file_read);
      EXPECT_EQ(tmp.names(), std::vector<std::string>{});
      EXPECT_EQ(shm.names(), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace faults

// Whole-program runs on file systems that users keep files on, each made and
// mounted by the test itself in a mount namespace of its own: FAT, exFAT and
// NTFS images through FUSE (they hold no modes and have no unnamed files),
// an overlay whose lower layer holds a file with two links, and ext4 mounted
// with dirsync. A file system this machine cannot make or mount is skipped,
// with the reason.
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "faults/work.h"

namespace faults {
namespace {

bool have(const std::string &tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool quiet(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A file system made and mounted for one test, in this process's own mount
// namespace; `dir` stays empty where it cannot be, and `why` says why.
// Unmounting ends a FUSE file system's daemon.
struct mounted {
  temp_dir scratch;
  std::string dir, why, loop;
  bool fuse = false;

  // An image of `mib` MiB made by `mkfs` (the image's path is appended),
  // then mounted by `mount_cmd` ("IMG" and "MNT" stand for the image and
  // the mount point; "LOOP" for a loop device set up on the image first).
  mounted(const std::vector<std::string> &tools, const std::string &mkfs, const std::string &mount_cmd, int mib,
          bool on_fuse) {
    fuse = on_fuse;
    if (!own_namespace()) return;
    for (const auto &tool : tools)
      if (!have(tool)) {
        why = tool + " is missing";
        return;
      }
    if (fuse && ::access("/dev/fuse", R_OK | W_OK) != 0) {
      why = "no /dev/fuse";
      return;
    }
    const std::string image = scratch / "fs.img", point = scratch / "mnt";
    write_file(image, "");
    if (::truncate(image.c_str(), off_t{mib} << 20) != 0 || ::mkdir(point.c_str(), 0755) != 0) {
      why = "no room for an image";
      return;
    }
    if (!quiet(mkfs + " " + image)) {
      why = "cannot make the file system: " + mkfs;
      return;
    }
    std::string cmd = mount_cmd;
    if (cmd.find("LOOP") != std::string::npos) {
      std::FILE *p = ::popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r");
      char line[64] = {};
      if (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) loop = std::string(line, std::strcspn(line, "\n"));
      if (p != nullptr) ::pclose(p);
      if (loop.empty()) {
        why = "no loop device";
        return;
      }
      cmd = std::regex_replace(cmd, std::regex("LOOP"), loop);
    }
    cmd = std::regex_replace(std::regex_replace(cmd, std::regex("IMG"), image), std::regex("MNT"), point);
    if (!quiet(cmd)) {
      why = "cannot mount: " + cmd;
      return;
    }
    dir = point;
  }

  ~mounted() {
    if (!dir.empty()) {
      // A FUSE daemon writes out what it holds and ends when its mount goes;
      // wait a little for it rather than cut it off.
      for (int i = 0; i < 50 && ::umount2(dir.c_str(), 0) != 0 && errno == EBUSY; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::umount2(dir.c_str(), MNT_DETACH);
    }
    if (!loop.empty()) quiet("losetup -d " + loop);
  }
  mounted(const mounted &) = delete;
  mounted &operator=(const mounted &) = delete;
  std::string operator/(const std::string &name) const { return dir + "/" + name; }

 private:
  bool own_namespace() {
    why = own_mount_namespace(scratch.path);
    return why.empty();
  }
};

// An overlay of folders made in `base`, its lower layer filled by `fill`
// before the mount, in the mount namespace `base` was mounted in.
struct overlay {
  std::string dir, upper, why;
  template <typename Fill>
  overlay(const std::string &base, Fill fill) {
    for (const char *d : {"/lower", "/upper", "/work", "/mnt"}) ::mkdir((base + d).c_str(), 0755);
    fill(base + "/lower");
    const std::string options = "lowerdir=" + base + "/lower,upperdir=" + base + "/upper,workdir=" + base + "/work";
    if (::mount("overlay", (base + "/mnt").c_str(), "overlay", 0, options.c_str()) != 0) {
      why = std::string("cannot mount an overlay: ") + std::strerror(errno);
      return;
    }
    dir = base + "/mnt";
    upper = base + "/upper";
  }
  ~overlay() {
    if (!dir.empty()) ::umount2(dir.c_str(), MNT_DETACH);
  }
  overlay(const overlay &) = delete;
  overlay &operator=(const overlay &) = delete;
  std::string operator/(const std::string &name) const { return dir + "/" + name; }
};

#define SKIP_UNMOUNTED(fs) \
  if ((fs).dir.empty()) GTEST_SKIP() << "cannot mount it here: " << (fs).why

// Names in `dir` beside those a case put there, which must all be gone.
void expect_nothing_beside(const std::string &dir, const std::vector<std::string> &names) {
  for (const auto &name : list_dir(dir))
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << "left in " << dir << ": " << name;
}

// FAT, exFAT and NTFS (without its permissions option) hold no modes: the
// mode steps cannot be taken there (fusefat refuses them, the others take
// them and change nothing). Every command writes a new file and replaces
// an existing one there, exact to the byte, and leaves nothing beside.
TEST(FileSystems, WithoutModesEveryCommandWrites) {
  struct Kind {
    const char *name;
    std::vector<std::string> tools;
    const char *mkfs, *mount;
  } kinds[] = {
      {"fusefat", {"mkfs.vfat", "fusefat"}, "mkfs.vfat", "fusefat -o rw+ IMG MNT"},
      {"exfat-fuse", {"mkfs.exfat", "mount.exfat-fuse", "losetup"}, "mkfs.exfat", "mount.exfat-fuse LOOP MNT"},
      {"ntfs-3g", {"mkntfs", "ntfs-3g"}, "mkntfs -Q -F", "ntfs-3g IMG MNT"},
  };
  std::string skipped;
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.name);
    mounted fs(k.tools, k.mkfs, k.mount, 64, true);
    if (fs.dir.empty()) {
      skipped += std::string(k.name) + ": " + fs.why + "; ";
      continue;
    }
    work w;
    const std::string d = fs / "d";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    write_file(d + "/key.sig", w.key);
    write_file(d + "/in", w.plain);
    const std::vector<std::string> inputs = list_dir(d);
    ASSERT_EQ(run({"--sig", "s.sig"}, "key text\n", w.path).status, 0);
    struct Case {
      const char *name;
      std::vector<std::string> args;
      std::string target, input, expected;
    } cases[] = {
        {"signature", {"--sig", "s.sig"}, "s.sig", "key text\n", read_file(w / "s.sig")},
        {"encryption", {"key.sig", "--create-user", "u.bin", "--file", "in"}, "u.bin", "", read_file(w / "u.bin")},
        {"decryption", {"key.sig", "--user", "u.bin", "--file", "out"}, "out", "", w.plain},
    };
    for (const auto &c : cases) {
      for (const char *as : {"a new file", "a replacement"}) {
        SCOPED_TRACE(std::string(c.name) + " into " + as);
        auto r = run(c.args, c.input, d);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(d + "/" + c.target) == c.expected) << "the target's bytes differ";
        std::vector<std::string> now = inputs;
        for (const auto &cc : cases) now.push_back(cc.target);
        expect_nothing_beside(d, now);
      }
    }
  }
  if (!skipped.empty()) std::printf("[ skipped ] %s\n", skipped.c_str());
}

// A user file and its signature file in an overlay's lower layer, beside a
// file `hl1` that has a second link `hl2` there (as in a container image)
// and one that only its owner may write, `wo1` with `wo2`.
void fill_lower(work &w, const std::string &lower) {
  write_file(lower + "/key.sig", w.key, 0644);
  write_file(lower + "/u.bin", read_file(w / "u.bin"), 0644);
  write_file(lower + "/hl1", previous, 0644);
  ASSERT_EQ(::link((lower + "/hl1").c_str(), (lower + "/hl2").c_str()), 0);
  write_file(lower + "/wo1", previous, 0200);
  ASSERT_EQ(::chown((lower + "/wo1").c_str(), 4334, 4334), 0);
  ASSERT_EQ(::link((lower + "/wo1").c_str(), (lower + "/wo2").c_str()), 0);
}

// A file of the lower layer is copied up by the first open for writing,
// and one with links comes out with another inode number: it is written
// all the same, through the copy into it, and a command refused before it
// writes copies nothing up.
TEST(FileSystems, OverlayLowerFileWithLinks) {
  work w;
  small_disk disk(64 << 10);
  SKIP_WITHOUT(disk);
  // The other user below reaches the files through the scratch folder.
  ::chmod(disk.dir.c_str(), 0755);
  overlay fs(disk.dir, [&](const std::string &lower) { fill_lower(w, lower); });
  if (fs.dir.empty()) GTEST_SKIP() << fs.why;

  // The wrong password: refused, and the file stays in the lower layer.
  auto r = run({"-t", "key.sig", "--user", "u.bin", "--file", "hl1"}, "ann\nwrong\n", fs.dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(file_exists(fs.upper + "/hl1")) << "a refused command copied the target up";
  EXPECT_EQ(read_file(fs / "hl1"), previous);

  r = run({"key.sig", "--user", "u.bin", "--file", "hl1"}, "", fs.dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(fs / "hl1") == w.plain) << "hl1 is not the plaintext";

  // A file its owner may write but not read is opened for writing at once,
  // which copies it up: that is recognised as the same file. The owner runs
  // it through setpriv, a system program, which also keeps valgrind from
  // following into a process that changed its user.
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "/usr/bin/setpriv is missing (util-linux)";
  const std::string dir = fs.dir;
  before_exec = [&dir] {
    const char *argv[] = {"setpriv",       "--reuid=4334", "--regid=4334", "--clear-groups", OSKEL_BINARY, "key.sig",
                          "--user",        "u.bin",        "--file",       "wo1",            nullptr};
    if (::chdir(dir.c_str()) == 0) ::execv("/usr/bin/setpriv", const_cast<char **>(argv));
    ::_exit(127);
  };
  r = run({}, "", fs.dir);
  before_exec = nullptr;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(fs / "wo1") == w.plain) << "wo1 is not the plaintext";
  EXPECT_EQ(file_mode(fs / "wo1"), 0200u);
  expect_no_temporary_files(fs.dir);
}

// The calls of a run traced by strace into `log`. Returns the run's exit
// status, or -1 where it could not be traced. The leak sanitizer cannot
// run under a tracer; the other runs of the suite look for leaks.
int traced(const std::vector<std::string> &args, const std::string &cwd, const std::string &log) {
  std::string cmd = "cd '" + cwd + "' && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -T -o '" + log +
                    "' -e trace=fdatasync,fsync,linkat,renameat,renameat2 " + OSKEL_BINARY;
  for (const auto &a : args) cmd += " '" + a + "'";
  const int status = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where a file system would write the data inside a name step (an overlay,
// a dirsync mount), the data is flushed before it, so that the step is
// quick and no kill falls inside a long one. The order is checked in the
// trace; the durations are printed, not judged.
TEST(FileSystems, TheDataIsFlushedBeforeEveryNameStep) {
  if (!have("strace")) GTEST_SKIP() << "strace is missing";
  if (under_valgrind()) GTEST_SKIP() << "the program is traced, not run under valgrind";
  std::string skipped;
  for (const bool on_overlay : {false, true}) {
    const char *name = on_overlay ? "overlay on ext4" : "ext4 -o dirsync";
    SCOPED_TRACE(name);
    work w;
    write_file(w / "big", random_bytes(16 << 20, 21));
    mounted ext4({"mkfs.ext4"}, "mkfs.ext4 -q -F", on_overlay ? "mount -o loop IMG MNT" : "mount -o loop,dirsync IMG MNT",
                 128, false);
    if (ext4.dir.empty()) {
      skipped += std::string(name) + ": " + ext4.why + "; ";
      continue;
    }
    std::unique_ptr<overlay> ov;
    if (on_overlay) ov = std::make_unique<overlay>(ext4.dir, [](const std::string &) {});
    if (ov && ov->dir.empty()) {
      skipped += std::string(name) + ": " + ov->why + "; ";
      continue;
    }
    const std::string dir = ov ? ov->dir : ext4.dir;
    for (const char *target : {"new", "old"}) {
      SCOPED_TRACE(target);
      if (std::string(target) == "old") write_file(dir + "/" + target, previous);
      const std::string log = w / "trace";
      ASSERT_EQ(traced({w / "key.sig", "--create-user", target, "--file", w / "big"}, dir, log), 0);
      std::ifstream in(log);
      bool flushed = false;
      int steps = 0;
      for (std::string line; std::getline(in, line);) {
        if (line.find("fdatasync(") != std::string::npos) flushed = true;
        if (line.find("linkat(") == std::string::npos && line.find("renameat") == std::string::npos) continue;
        ++steps;
        EXPECT_TRUE(flushed) << "a name step before the flush: " << line;
        std::printf("%s, %s target: %s\n", name, target, line.c_str());
      }
      EXPECT_GT(steps, 0);
      ::unlink((dir + "/" + target).c_str());
    }
  }
  if (!skipped.empty()) std::printf("[ skipped ] %s\n", skipped.c_str());
}

}  // namespace
}  // namespace faults

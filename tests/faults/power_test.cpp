// A power loss at any moment: the file system of an image mounted through a
// loop device is shut down without flushing its journal (the call the file
// systems give for that), as a machine that loses its power stops writing,
// and then mounted again, which replays what its journal holds. The moment
// falls during the run, at the instant the program ends, or 5 to 250 ms
// after. A run that ended with status 0 left the complete new file under
// the target's name; any other run left the complete old file, the complete
// new one or, for a new output, no file: never an empty, short or mixed
// one.
//
// Each case makes a few runs per moment; OSKEL_POWER_RUNS (runs per moment)
// and OSKEL_POWER_MIB (the input's size) make more, and each case prints
// what it found.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "faults/work.h"

namespace faults {
namespace {

// The file systems' own call to stop at once, and its flag for "without
// flushing the journal" (ext4 and xfs share both).
constexpr unsigned long shutdown_call = _IOR('X', 125, unsigned int);
constexpr unsigned int no_log_flush = 2;

long env_number(const char *name, long fallback) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char *end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return *end == '\0' && n > 0 ? n : fallback;
}

int runs_per_moment() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int>(env_number("OSKEL_POWER_RUNS", 1));
#else
  return static_cast<int>(env_number("OSKEL_POWER_RUNS", 4));
#endif
}

// Attaches `image` to a free loop device, which the kernel clears once
// nothing holds it. Returns a read-only descriptor of the device, which
// keeps it attached while it is open, with the device's path in `dev`; or
// -1 with `why` said.
int attach_loop(const std::string &image, std::string &dev, std::string &why) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  const int backing = control < 0 ? -1 : ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) why = std::string("no loop device for the image: ") + std::strerror(errno);
  int fd = -1;
  // Another process may attach the device it was told of first: then the
  // kernel is asked for the next free one.
  for (int attempt = 0; backing >= 0 && attempt < 100; ++attempt) {
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    dev = "/dev/loop" + std::to_string(n);
    fd = n < 0 ? -1 : ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      why = std::string("no free loop device: ") + std::strerror(errno);
      break;
    }
    if (::ioctl(fd, LOOP_SET_FD, backing) == 0) break;
    why = "cannot attach the image to " + dev + ": " + std::strerror(errno);
    const bool taken = errno == EBUSY;
    ::close(fd);
    fd = -1;
    if (!taken) break;
  }
  int held = -1;
  if (fd >= 0) {
    loop_info64 info{};
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    // Held read-only: a kernel that keeps mounted devices from writers
    // would refuse to mount one that a descriptor may write to.
    if (::ioctl(fd, LOOP_SET_STATUS64, &info) == 0) held = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (held < 0) {
      why = "cannot hold " + dev + ": " + std::strerror(errno);
      ::ioctl(fd, LOOP_CLR_FD, 0);
    }
    ::close(fd);
  }
  if (backing >= 0) ::close(backing);
  if (control >= 0) ::close(control);
  return held;
}

// A file system in an image of its own, on a loop device of its own and
// mounted in a mount namespace of this process's own. `why` tells why not,
// where it cannot be made (root, the file system's mkfs and a loop device
// are needed), and what failed when a step fails later.
//
// The device is attached once and held for the whole test, and each mount
// names it. A mount through `mount -o loop` would attach a device for each
// mount, cleared at the unmount, unless another process holds it then:
// every `mount -o loop` on the machine opens each loop device in use while
// it looks for one on the same file. The next mount then takes the device
// still standing, and fails where that process lets go of it meanwhile.
struct image_mount {
  temp_dir scratch;
  std::string type, options, image, point, device, why;
  int held = -1;  // keeps the device attached; it is cleared once closed
  bool mounted = false;

  image_mount(const std::string &fs_type, const std::string &mount_options)
      : type(fs_type), options(mount_options), image(scratch / "fs.img"), point(scratch / "mnt") {
    if (const std::string cause = own_mount_namespace(scratch.path); !cause.empty()) {
      why = cause;
      return;
    }
    write_file(image, "");
    // 512 MiB, sparse: xfs wants 300 MiB at least.
    if (::truncate(image.c_str(), 512 << 20) != 0 || ::mkdir(point.c_str(), 0755) != 0) {
      why = std::string("no room for an image: ") + std::strerror(errno);
      return;
    }
    const std::string mkfs = "mkfs." + type + (type == "xfs" ? " -q -f " : " -q -F ") + image + " >/dev/null 2>&1";
    if (std::system(mkfs.c_str()) != 0) {
      why = "mkfs." + type + " cannot make a file system here";
      return;
    }
    held = attach_loop(image, device, why);
    if (held < 0) return;
    if (!mount()) why = "cannot mount a " + type + " image through a loop device here: " + why;
    else why.clear();
  }
  ~image_mount() {
    if (mounted) ::umount2(point.c_str(), MNT_DETACH);
    if (held >= 0) ::close(held);
  }
  image_mount(const image_mount &) = delete;
  image_mount &operator=(const image_mount &) = delete;

  bool mount() {
    mounted = ::mount(device.c_str(), point.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) == 0;
    if (!mounted) why = "cannot mount " + device + ": " + std::strerror(errno);
    return mounted;
  }
  std::string operator/(const std::string &name) const { return point + "/" + name; }

  // Everything written so far goes to the image.
  bool sync() {
    const int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::syncfs(fd) == 0;
    if (!ok) why = std::string("cannot flush the file system: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return ok;
  }
  // The power goes: nothing more reaches the image, the journal unflushed.
  // Only the image's own file system is shut down: with nothing mounted on
  // the point, the call would stop the one that holds the scratch folder.
  bool shut_down() {
    const int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat on, dev;
    const bool ours = fd >= 0 && ::fstat(fd, &on) == 0 && ::fstat(held, &dev) == 0 && on.st_dev == dev.st_rdev;
    unsigned int how = no_log_flush;
    const bool ok = ours && ::ioctl(fd, shutdown_call, &how) == 0;
    if (!ok) why = ours || fd < 0 ? std::string("cannot shut the file system down: ") + std::strerror(errno)
                                  : "the image's file system is not mounted on " + point;
    if (fd >= 0) ::close(fd);
    return ok;
  }
  // And comes back: mounted again, the journal replayed. Held open, the
  // device keeps the blocks it cached across the unmount; they go first,
  // so that the mount reads only what reached the image.
  bool remount() {
    if (::umount2(point.c_str(), 0) != 0) {
      why = std::string("cannot unmount: ") + std::strerror(errno);
      return false;
    }
    mounted = false;
    if (::ioctl(held, BLKFLSBUF, 0) != 0) {
      why = "cannot drop what " + device + " holds in memory: " + std::strerror(errno);
      return false;
    }
    return mount();
  }
};

// What a command left under the target's name, against its old and new bytes.
enum class found { old_file, new_file, missing, empty, short_file, mixed };

const char *found_name(found f) {
  switch (f) {
    case found::old_file: return "old";
    case found::new_file: return "new";
    case found::missing: return "missing";
    case found::empty: return "empty";
    case found::short_file: return "short";
    case found::mixed: return "mixed";
  }
  return "?";
}

found classify(const std::string &path, const std::string &old_bytes, bool existed, const std::string &new_bytes) {
  if (!file_exists(path)) return found::missing;
  const std::string now = read_file(path);
  if (now == new_bytes) return found::new_file;
  if (existed && now == old_bytes) return found::old_file;
  if (now.empty()) return found::empty;
  if (now.size() < new_bytes.size() && new_bytes.compare(0, now.size(), now) == 0) return found::short_file;
  return found::mixed;
}

enum class moment { during, at_exit, after_exit };

image_mount *cut_mount = nullptr;
std::chrono::microseconds cut_after{0};

// Called by run_and_signal: the power goes at the chosen moment of the run.
bool cut_now(const std::string &) {
  std::this_thread::sleep_for(cut_after);
  [[maybe_unused]] const bool cut = cut_mount->shut_down();
  return true;
}

struct command_case {
  const char *name;
  std::vector<std::string> args;  // "@" stands for the target
  bool piped;                     // the input comes down standard input
  bool existed;                   // the target exists before the run
  bool in_place;                  // the target is the command's input
};

const command_case commands[] = {
    {.name = "replacement", .args = {"key.sig", "--create-user", "@", "--file", "in"}, .piped = false,
     .existed = true, .in_place = false},
    {.name = "replacement from a pipe", .args = {"key.sig", "--create-user", "@", "--file", "/dev/stdin"},
     .piped = true, .existed = true, .in_place = false},
    {.name = "new encryption", .args = {"key.sig", "--create-user", "@", "--file", "in"}, .piped = false,
     .existed = false, .in_place = false},
    {.name = "new decryption", .args = {"key.sig", "--user", "in.bin", "--file", "@"}, .piped = false,
     .existed = false, .in_place = false},
    {.name = "in place", .args = {"key.sig", "--create-user", "@", "--file", "@"}, .piped = false, .existed = true,
     .in_place = true},
    {.name = "signature over a signature", .args = {"--sig", "@"}, .piped = false, .existed = true,
     .in_place = false},
};

struct fs_case {
  const char *name;
  const char *type;
  const char *options;
};

const fs_case file_systems[] = {
    {.name = "ext4", .type = "ext4", .options = ""},
    {.name = "ext4_writeback", .type = "ext4", .options = "data=writeback"},
    {.name = "xfs", .type = "xfs", .options = ""},
};

struct power_case {
  const fs_case *fs;
  const command_case *command;
};

void PrintTo(const power_case &c, std::ostream *os) { *os << c.fs->name << ", " << c.command->name; }

std::vector<power_case> all_cases() {
  std::vector<power_case> cases;
  for (const auto &fs : file_systems)
    for (const auto &c : commands) cases.push_back({&fs, &c});
  return cases;
}

std::string case_name(const testing::TestParamInfo<power_case> &info) {
  std::string name = std::string(info.param.fs->name) + "_" + info.param.command->name;
  for (char &ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

class PowerLoss : public testing::TestWithParam<power_case> {};

TEST_P(PowerLoss, TheTargetIsOldOrNewNeverEmptyShortOrMixed) {
  SKIP_UNDER_VALGRIND();
  const fs_case &fs = *GetParam().fs;
  const command_case &c = *GetParam().command;
  image_mount disk(fs.type, fs.options);
  if (!disk.why.empty()) GTEST_SKIP() << disk.why;
  if (!disk.shut_down()) GTEST_SKIP() << fs.type << " cannot be shut down here: " << disk.why;
  ASSERT_TRUE(disk.remount()) << disk.why;

  // The inputs and the expected result, made once in a scratch folder.
  const std::size_t size = static_cast<std::size_t>(env_number("OSKEL_POWER_MIB", 16)) << 20;
  work w;
  const std::string plain = c.name == std::string("signature over a signature") ? "key text\n" : random_bytes(size, 31);
  write_file(w / "in", plain);
  ASSERT_EQ(run({"key.sig", "--create-user", "in.bin", "--file", "in"}, "", w.path).status, 0);
  const std::string old_bytes = c.in_place ? plain : random_bytes(1 << 20, 32);
  std::vector<std::string> here = c.args;
  for (auto &a : here)
    if (a == "@") a = c.in_place ? "in" : "target";
  const std::string input = c.piped || c.args[0] == "--sig" ? plain : "";
  if (c.in_place) write_file(w / "in", plain);
  ASSERT_EQ(run(here, input, w.path).status, 0);
  const std::string new_bytes = read_file(w / (c.in_place ? "in" : "target"));
  ASSERT_NE(new_bytes, old_bytes);

  for (const char *name : {"key.sig", "in", "in.bin"}) write_file(disk / name, read_file(w / name));
  if (c.in_place) write_file(disk / "in", plain);
  const std::string target = c.in_place ? "in" : "target";
  std::vector<std::string> args = c.args;
  for (auto &a : args)
    if (a == "@") a = target;

  // How long a whole run takes there.
  if (c.existed) write_file(disk / target, old_bytes);
  ASSERT_TRUE(disk.sync()) << disk.why;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run(args, input, disk.point).status, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const std::vector<std::string> names = list_dir(disk.point);

  std::mt19937 gen(static_cast<unsigned>(std::hash<std::string>{}(case_name({GetParam(), 0}))));
  std::uniform_int_distribution<long> during(0, whole.count() * 6 / 5);
  std::uniform_int_distribution<long> after(5000, 250000);
  int counts[3][2][6] = {};  // [moment][ended with status 0][found]
  int left_beside = 0;
  const int runs = runs_per_moment();
  for (moment m : {moment::during, moment::at_exit, moment::after_exit}) {
    for (int i = 0; i < runs; ++i) {
      SCOPED_TRACE(std::to_string(static_cast<int>(m)) + "/" + std::to_string(i));
      ::unlink((disk / target).c_str());
      if (c.existed) write_file(disk / target, old_bytes);
      ASSERT_TRUE(disk.sync()) << disk.why;
      run_result r;
      if (m == moment::during) {
        cut_mount = &disk;
        cut_after = std::chrono::microseconds(during(gen));
        r = run_and_signal(args, input, disk.point, 0, cut_now);
      } else {
        r = run(args, input, disk.point);
        if (m == moment::after_exit) std::this_thread::sleep_for(std::chrono::microseconds(after(gen)));
        ASSERT_TRUE(disk.shut_down()) << disk.why;
      }
      ASSERT_TRUE(disk.remount()) << disk.why;
      const found f = classify(disk / target, old_bytes, c.existed, new_bytes);
      ++counts[static_cast<int>(m)][r.status == 0][static_cast<int>(f)];
      if (r.status == 0) {
        EXPECT_EQ(f, found::new_file) << "ended with status 0, and the target is " << found_name(f);
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(f == found::new_file || (c.existed ? f == found::old_file : f == found::missing))
            << "cut short, and the target is " << found_name(f);
      }
      for (const auto &name : list_dir(disk.point)) {
        if (std::find(names.begin(), names.end(), name) != names.end() || name == "lost+found") continue;
        // Cut between naming the finished file and moving it over the
        // target: only then may a hidden file stay, and never after a run
        // that ended with status 0.
        EXPECT_EQ(name[0], '.') << name;
        EXPECT_NE(r.status, 0) << "left " << name;
        ::unlink((disk / name).c_str());
        ++left_beside;
      }
    }
  }
  static const char *const moments[] = {"during the run", "at the exit", "5-250 ms after"};
  std::string line = std::string(fs.name) + ", " + c.name + ", " + std::to_string(runs) + " cuts each";
  for (int m = 0; m < 3; ++m) {
    line += std::string("; ") + moments[m] + ":";
    for (int ended = 1; ended >= 0; --ended) {
      line += ended ? " ended 0" : ", cut short";
      for (int f = 0; f < 6; ++f)
        if (counts[m][ended][f] > 0)
          line += std::string(" ") + found_name(static_cast<found>(f)) + " " + std::to_string(counts[m][ended][f]);
    }
  }
  std::printf("%s; left beside %d\n", line.c_str(), left_beside);
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerLoss, testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace faults

// Targets spelled /proc/PID/fd/N. With the program's own PID it is the
// program's own descriptor, as /dev/fd/N is: written as the shell opened it,
// appended after what the file holds, and refused when it is one of the
// command's inputs. With another process's PID the file is opened by the
// kernel's link, never by the text the link reads (which for a file whose
// name is gone ends in " (deleted)"), and appended to as well. Either is
// known by the directory the kernel resolves the path to, not by its text.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "faults/work.h"

namespace faults {
namespace {

// Reads what `fd` leads to, from its start, whatever its offset.
std::string read_through(int fd) {
  std::string bytes;
  char buf[65536];
  for (ssize_t got; (got = ::pread(fd, buf, sizeof buf, static_cast<off_t>(bytes.size()))) > 0;)
    bytes.append(buf, static_cast<std::size_t>(got));
  return bytes;
}

// Runs `args` through a shell that opens descriptor 3 appending to `file`
// (removing its name first when `unlinked`) and then becomes the program,
// so that "$$" in an argument is the program's own PID.
run_result run_with_own_descriptor(const std::vector<std::string> &args, work &w, const std::string &file,
                                   bool unlinked) {
  temp_dir side;
  std::string line = "exec '" + std::string(OSKEL_BINARY) + "'";
  for (const auto &a : args) line += " " + a;
  std::string script = "cd '" + w.path + "' && exec 3>>'" + file + "' && " + (unlinked ? "rm '" + file + "' && " : "") +
                       "sh -c \"" + line + "\" > '" + (side / "out") + "' 2> '" + (side / "err") + "' < /dev/null";
  run_result r;
  const int status = std::system(script.c_str());
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(side / "out");
  r.err = read_file(side / "err");
  return r;
}

TEST(DescriptorPath, ProcPidFd) {
  const std::string log = "an earlier line\n";
  const int mine = 1000;  // a descriptor of the test's own, not handed to the program
  const std::string other = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(mine);
  // The same descriptors spelled otherwise, and through a link: each is
  // judged by where the kernel resolves it.
  const std::string other_spelled = "/proc/self/../" + std::to_string(::getpid()) + "//fd/./" + std::to_string(mine);
  temp_dir links;
  ASSERT_EQ(::symlink(other.c_str(), (links / "theirs").c_str()), 0);
  struct Case {
    const char *name;
    std::vector<std::string> args;  // "$$" is the program's PID
    const char *file;               // what the descriptor is open on
    bool own;                       // descriptor 3 of the program, else the test's
    bool unlinked;                  // the name is removed once the descriptor is open
    int status;
    std::string (*expected)(work &w, const std::string &before);  // the file's bytes after
  } cases[] = {
      {.name = "decryption, appended to a log", .args = {"key.sig", "--user", "u.bin", "--file", "/proc/\\$\\$/fd/3"},
       .file = "log", .own = true, .unlinked = false, .status = 0,
       .expected = [](work &w, const std::string &before) { return before + w.plain; }},
      {.name = "encryption, appended to a log",
       .args = {"key.sig", "--create-user", "/proc/\\$\\$/task/\\$\\$/fd/3", "--file", "in"}, .file = "log",
       .own = true, .unlinked = false, .status = 0,
       .expected = [](work &w, const std::string &before) { return before + read_file(w / "u.bin"); }},
      {.name = "decryption into a file whose name is gone",
       .args = {"key.sig", "--user", "u.bin", "--file", "/proc/\\$\\$/fd/3"}, .file = "log", .own = true,
       .unlinked = true, .status = 0, .expected = [](work &w, const std::string &before) { return before + w.plain; }},
      {.name = "decryption, appended to the user file",
       .args = {"key.sig", "--user", "u.bin", "--file", "/proc/\\$\\$/fd/3"}, .file = "u.bin", .own = true,
       .unlinked = false, .status = 1, .expected = [](work &, const std::string &before) { return before; }},
      {.name = "encryption, appended to the input",
       .args = {"key.sig", "--create-user", "/proc/\\$\\$/fd/3", "--file", "in"}, .file = "in", .own = true,
       .unlinked = false, .status = 1, .expected = [](work &, const std::string &before) { return before; }},
      {.name = "another process's, appended to a log", .args = {"key.sig", "--user", "u.bin", "--file", other},
       .file = "log", .own = false, .unlinked = false, .status = 0,
       .expected = [](work &w, const std::string &before) { return before + w.plain; }},
      {.name = "own, spelled otherwise, appended to a log",
       .args = {"key.sig", "--user", "u.bin", "--file", "/dev/fd/../fd//3"}, .file = "log", .own = true,
       .unlinked = false, .status = 0, .expected = [](work &w, const std::string &before) { return before + w.plain; }},
      {.name = "another process's, spelled otherwise, appended to a log",
       .args = {"key.sig", "--user", "u.bin", "--file", other_spelled}, .file = "log", .own = false, .unlinked = false,
       .status = 0, .expected = [](work &w, const std::string &before) { return before + w.plain; }},
      {.name = "another process's, through a link, appended to a log",
       .args = {"key.sig", "--user", "u.bin", "--file", links / "theirs"}, .file = "log", .own = false,
       .unlinked = false, .status = 0, .expected = [](work &w, const std::string &before) { return before + w.plain; }},
      {.name = "another process's, on a file whose name is gone",
       .args = {"key.sig", "--user", "u.bin", "--file", other}, .file = "log", .own = false, .unlinked = true,
       .status = 0, .expected = [](work &w, const std::string &before) { return before + w.plain; }},
      {.name = "another process's, on the user file", .args = {"key.sig", "--user", "u.bin", "--file", other},
       .file = "u.bin", .own = false, .unlinked = false, .status = 1,
       .expected = [](work &, const std::string &before) { return before; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work w;
    write_file(w / "log", log);
    const std::string before = read_file(w / c.file);
    std::vector<std::string> names = list_dir(w.path);
    if (c.unlinked) names.erase(std::find(names.begin(), names.end(), c.file));
    // The file is read back through a descriptor of the test's own, which
    // outlives its name.
    int keep = ::open((w / c.file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    run_result r;
    if (c.own) {
      r = run_with_own_descriptor(c.args, w, c.file, c.unlinked);
    } else {
      int fd = ::open((w / c.file).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_EQ(::dup3(fd, mine, O_CLOEXEC), mine);
      ::close(fd);
      if (c.unlinked) {
        ASSERT_EQ(::unlink((w / c.file).c_str()), 0);
      }
      r = run(c.args, "", w.path);
      ::close(mine);
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.status == 0 ? "" : file_read);
    EXPECT_EQ(r.err, "");
    const std::string after = read_through(keep);
    ::close(keep);
    EXPECT_TRUE(after == c.expected(w, before)) << after.size() << " bytes";
    // No file appears under the link's text, " (deleted)" and all.
    EXPECT_EQ(list_dir(w.path), names);
  }
}

// A proc file system mounted somewhere else than /proc has directories of
// its own, but its "self" is this process all the same: a closed standard
// stream named through it is refused as through /proc.
TEST(DescriptorPath, AProcMountedElsewhereNamesTheSameDescriptors) {
  work w;
  if (const std::string why = own_mount_namespace(w.path); !why.empty())
    GTEST_SKIP() << "cannot mount a file system here: " << why;
  ::mkdir((w / "p2").c_str(), 0755);
  ASSERT_EQ(::mount("proc", (w / "p2").c_str(), "proc", 0, nullptr), 0) << std::strerror(errno);
  const std::string plain = read_file(w / "u.bin");
  struct {
    int closed;
    std::vector<std::string> args;
  } cases[] = {
      {1, {"key.sig", "-u", "u.bin", "-f", "p2/self/fd/1"}},
      {1, {"key.sig", "-u", "u.bin", "-f", "p2/thread-self/fd/1"}},
      {1, {"--sig", "p2/self/fd/1"}},
      {2, {"key.sig", "-u", "u.bin", "-f", "p2/self/fd/2"}},
      {0, {"key.sig", "-c", "u.bin", "-f", "p2/self/fd/0"}},
  };
  for (const auto &c : cases) {
    if (c.closed == 0 && under_emulator()) continue;  // the emulator leaves descriptor 0 open
    if (c.closed == 2 && under_valgrind()) continue;  // valgrind needs standard error
    run_result r = run_with_closed(c.closed, c.args, "", w.path);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(read_file(w / "u.bin"), plain) << c.args.back();
  }
  ::umount((w / "p2").c_str());
}

}  // namespace
}  // namespace faults

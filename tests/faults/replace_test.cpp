// Replacing an existing file: every name of it, its owner, group, mode, ACL
// and extended attributes stay, whether the new file is renamed over it or
// the result is copied into it; directories that take no new file or refuse
// the rename; a target deeper than PATH_MAX; and a name swapped for a link
// while the command runs. Cases run as root and as an unprivileged user
// with a supplementary group; the second needs root to switch to it and
// setpriv to run the program so.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>

#include "faults/work.h"

namespace faults {
namespace {

constexpr const char *setpriv = "/usr/bin/setpriv";
constexpr uid_t caller_uid = 4321, other_uid = 4322;
constexpr gid_t caller_gid = 4321, shared_gid = 5000;

struct identity {
  const char *name;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  const char *bounding = nullptr;  // capabilities taken away, as setpriv's --bounding-set spells them
};

const identity as_root{.name = "as root", .uid = 0, .gid = 0, .groups = {}};
const identity as_user{.name = "as an unprivileged user", .uid = caller_uid, .gid = caller_gid, .groups = {shared_gid}};
// Root that may not replace other users' names in a sticky directory.
const identity as_root_without_fowner{
    .name = "as root without CAP_FOWNER", .uid = 0, .gid = 0, .groups = {}, .bounding = "-fowner"};

// Runs the program as `id` through setpriv (the test runs as root to
// switch). setpriv, a system program, also keeps valgrind, when the tests
// run under it, from following into a process that changed its user.
run_result run_as(const identity &id, const std::vector<std::string> &args, const std::string &cwd,
                  const std::string &input = "") {
  std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(id.uid), "--regid=" + std::to_string(id.gid)};
  if (id.groups.empty()) {
    argv.push_back("--clear-groups");
  } else {
    std::string groups = "--groups=";
    for (gid_t g : id.groups) groups += (groups.back() == '=' ? "" : ",") + std::to_string(g);
    argv.push_back(groups);
  }
  if (id.bounding != nullptr) argv.push_back(std::string("--bounding-set=") + id.bounding);
  argv.push_back(OSKEL_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  before_exec = [&] {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char *> v;
    for (auto &a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    ::execv(setpriv, v.data());
    ::_exit(127);
  };
  run_result r = run(args, input, cwd);
  before_exec = nullptr;
  return r;
}

// Every extended attribute of a file (ACLs, security labels and user
// attributes among them), by name.
std::map<std::string, std::string> attributes(const std::string &path) {
  std::map<std::string, std::string> all;
  char names[65536];
  ssize_t len = ::listxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < len; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    char value[65536];
    ssize_t n = ::getxattr(path.c_str(), names + i, value, sizeof value);
    all[names + i] = n < 0 ? "?" : std::string(value, static_cast<std::size_t>(n));
  }
  return all;
}

// An access ACL as the system stores it: the owner may read and write, so
// may `user`, the owning group has no access, nor have others. Setting it
// makes the mode 0660: the group bits show the mask.
std::string acl_for(uid_t user) {
  std::string acl;
  auto put = [&acl](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(2, 4);  // version
  const std::uint32_t any = 0xFFFFFFFF;
  const struct {
    std::uint16_t tag, perm;
    std::uint32_t id;
  } entries[] = {
      {.tag = 0x01, .perm = 6, .id = any},
      {.tag = 0x02, .perm = 6, .id = user},
      {.tag = 0x04, .perm = 0, .id = any},
      {.tag = 0x10, .perm = 6, .id = any},
      {.tag = 0x20, .perm = 0, .id = any},
  };
  for (const auto &e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return acl;
}

struct file_facts {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  nlink_t links;
  std::map<std::string, std::string> attrs;
};

file_facts facts(const std::string &path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_nlink, attributes(path)};
}

void expect_same(const file_facts &a, const file_facts &b) {
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
  EXPECT_EQ(a.mode, b.mode) << std::oct << a.mode << " became " << b.mode;
  EXPECT_EQ(a.links, b.links);
  EXPECT_EQ(a.attrs, b.attrs);
}

// The files a case starts from: the directory `d` holding the target `t`.
// Returns an empty string, or why the case cannot run here.
using prepare_fn = std::string (*)(const identity &id, const std::string &d, const std::string &t);

std::string own_dir(const identity &id, const std::string &d, mode_t mode) {
  ::mkdir(d.c_str(), 0700);
  if (::chown(d.c_str(), id.uid, id.gid) != 0 || ::chmod(d.c_str(), mode) != 0) return "cannot set up the directory";
  return "";
}

// A directory and a target of the caller's own.
std::string own_file(const identity &id, const std::string &d, mode_t dir_mode, const std::string &t, mode_t mode) {
  if (std::string why = own_dir(id, d, dir_mode); !why.empty()) return why;
  write_file(t, previous, mode);
  return ::chown(t.c_str(), id.uid, id.gid) == 0 ? "" : "cannot set up the file";
}

// The kernel's fs.protected_regular, which refuses to open another user's
// file in a world-writable sticky directory as for creation (a shell's `>`).
bool protected_regular() {
  std::ifstream f("/proc/sys/fs/protected_regular");
  int v = 0;
  return f >> v && v != 0;
}

const struct Case {
  const char *name;
  prepare_fn prepare;
  bool (*refused)() = nullptr;  // when true, the target is refused and left alone
} cases[] = {
    {.name = "a group-shared file of another owner",
     .prepare = [](const identity &, const std::string &d, const std::string &t) -> std::string {
       ::mkdir(d.c_str(), 0770);
       if (::chown(d.c_str(), 0, shared_gid) != 0) return "cannot set up the directory";
       write_file(t, previous, 0660);
       return ::chown(t.c_str(), 0, shared_gid) == 0 ? "" : "cannot set up the file";
     }},
    {.name = "a file with an ACL",
     .prepare = [](const identity &id, const std::string &d, const std::string &t) {
       std::string why = own_file(id, d, 0700, t, 0600);
       std::string acl = acl_for(other_uid);
       if (why.empty() && ::setxattr(t.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
         why = std::string("ACLs refused here: ") + std::strerror(errno);
       return why;
     }},
    {.name = "a file with a user attribute",
     .prepare = [](const identity &id, const std::string &d, const std::string &t) {
       std::string why = own_file(id, d, 0700, t, 0640);
       if (why.empty() && ::setxattr(t.c_str(), "user.note", "kept", 4, 0) != 0)
         why = std::string("user attributes refused here: ") + std::strerror(errno);
       return why;
     }},
    {.name = "a file with a second hard link",
     .prepare = [](const identity &id, const std::string &d, const std::string &t) {
       std::string why = own_file(id, d, 0700, t, 0600);
       if (why.empty() && ::link(t.c_str(), (d + "/t-link.bin").c_str()) != 0) why = "cannot link";
       return why;
     }},
    {.name = "a writable file in a read-only directory",
     .prepare = [](const identity &id, const std::string &d, const std::string &t) {
       std::string why = own_file(id, d, 0700, t, 0600);
       ::chmod(d.c_str(), 0555);
       return why;
     }},
    {.name = "another user's writable file in a sticky directory",
     .prepare = [](const identity &, const std::string &d, const std::string &t) -> std::string {
       ::mkdir(d.c_str(), 0700);
       ::chmod(d.c_str(), 01777);
       write_file(t, previous, 0666);
       return ::chown(t.c_str(), other_uid, other_uid) == 0 ? "" : "cannot set up the file";
     },
     .refused = protected_regular},
    {.name = "another user's writable file in a sticky directory of a third user's",
     .prepare = [](const identity &, const std::string &d, const std::string &t) -> std::string {
       ::mkdir(d.c_str(), 0700);
       if (::chown(d.c_str(), other_uid + 1, other_uid + 1) != 0) return "cannot set up the directory";
       ::chmod(d.c_str(), 01755);
       write_file(t, previous, 0666);
       ::chmod(t.c_str(), 0666);
       return ::chown(t.c_str(), other_uid, other_uid) == 0 ? "" : "cannot set up the file";
     }},
};

// Both commands that write a file of the user's: encryption into the
// target, and decryption onto it.
struct command {
  const char *name;
  std::vector<std::string> args;  // "@" stands for the target
  std::string (*expected)(work &w);
};

const command commands[] = {
    {.name = "encryption", .args = {"key.sig", "--create-user", "@", "--file", "in"},
     .expected = [](work &w) { return read_file(w / "u.bin"); }},
    {.name = "decryption", .args = {"key.sig", "--user", "u.bin", "--file", "@"},
     .expected = [](work &w) { return w.plain; }},
};

TEST(Replace, KeepsEveryNameOwnerModeAndAttribute) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners and to run as another user";
  if (::access(setpriv, X_OK) != 0) GTEST_SKIP() << setpriv << " is missing (Debian package util-linux)";
  // What the kernel refuses depends on fs.protected_regular all along.
  suite_lock settings{kernel_settings, false};
  for (const identity *id : {&as_root, &as_user, &as_root_without_fowner}) {
    for (const auto &c : cases) {
      for (const auto &cmd : commands) {
        SCOPED_TRACE(std::string(c.name) + ", " + cmd.name + ", " + id->name);
        work w;
        // The caller reads the inputs and reaches the scratch folder.
        ::chmod(w.path.c_str(), 0755);
        ::chmod((w / "u.bin").c_str(), 0644);
        const std::string d = w / "d", t = d + "/t.bin";
        if (std::string why = c.prepare(*id, d, t); !why.empty()) GTEST_SKIP() << why;
        file_facts before = facts(t);
        std::vector<std::string> args = cmd.args;
        for (auto &a : args)
          if (a == "@") a = t;
        auto r = run_as(*id, args, w.path);
        const bool refused = c.refused != nullptr && c.refused();
        EXPECT_EQ(r.out, refused ? file_read : "");
        EXPECT_EQ(r.status, refused ? 1 : 0) << r.err;
        EXPECT_EQ(read_file(t), refused ? previous : cmd.expected(w));
        expect_same(before, facts(t));
        if (file_exists(d + "/t-link.bin")) {
          EXPECT_EQ(read_file(d + "/t-link.bin"), cmd.expected(w));
        }
        expect_no_temporary_files(d);
      }
    }
  }
}

// Standard input and output handed on from another user (pipes the caller
// may not open again by name, as after sudo) serve as /dev/stdin and
// /dev/stdout all the same.
TEST(AnotherUser, UsesPipesOfAnotherUserAsStandardStreams) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (::access(setpriv, X_OK) != 0) GTEST_SKIP() << setpriv << " is missing (Debian package util-linux)";
  work w;
  ::chmod(w.path.c_str(), 0755);
  ::chmod((w / "u.bin").c_str(), 0644);
  const std::string d = w / "d";
  ASSERT_EQ(own_dir(as_user, d, 0700), "");
  auto in = run_as(as_user, {"key.sig", "--create-user", d + "/t.bin", "--file", "/dev/stdin"}, w.path, w.plain);
  EXPECT_EQ(in.out, "");
  EXPECT_EQ(in.status, 0);
  EXPECT_TRUE(read_file(d + "/t.bin") == read_file(w / "u.bin"));
  auto out = run_as(as_user, {"key.sig", "--user", "u.bin", "--file", "/dev/stdout"}, w.path);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(out.out == w.plain) << out.out.size() << " bytes";
}

// A target reached through a path whose full form is longer than PATH_MAX
// (a link into a deep tree) is replaced like any other.
// A file mounted over the target's name (a bind mount) cannot be renamed
// over: the result is copied into it, as a shell's `>` writes it, and the
// mounted file (the one the name shows) takes the bytes.
TEST(Replace, AMountPointIsCopiedInto) {
  work w;
  write_file(w / "target", previous);
  if (const std::string why = own_mount_namespace(w / "target"); !why.empty())
    GTEST_SKIP() << "cannot mount a file system here: " << why;
  temp_dir elsewhere;
  write_file(elsewhere / "mounted", previous);
  ASSERT_EQ(::mount((elsewhere / "mounted").c_str(), (w / "target").c_str(), "none", MS_BIND, nullptr), 0)
      << std::strerror(errno);
  const std::vector<std::string> names = list_dir(w.path);
  auto r = run({"key.sig", "--user", "u.bin", "--file", "target"}, "", w.path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(w / "target") == w.plain);
  r = run({"key.sig", "--create-user", "target", "--file", "in"}, "", w.path);
  EXPECT_EQ(r.status, 0) << r.out;
  r = run({"key.sig", "--user", "target", "--file", "back"}, "", w.path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(w / "back") == w.plain);
  ::umount2((w / "target").c_str(), MNT_DETACH);
  EXPECT_TRUE(read_file(elsewhere / "mounted").size() > w.plain.size());
  EXPECT_EQ(read_file(w / "target"), previous);
  std::vector<std::string> after = list_dir(w.path);
  after.erase(std::find(after.begin(), after.end(), "back"));
  EXPECT_EQ(after, names);
}

TEST(Replace, TargetDeeperThanPathMax) {
  work w;
  // Two trees of about 3000 bytes each, the second reached through links.
  const std::string part(250, 'p');
  std::string a, b;
  for (int i = 0; i < 12; ++i) {
    a += (i ? "/" : "") + part + std::to_string(i);
    ASSERT_EQ(::mkdir((w / a).c_str(), 0700), 0);
  }
  ASSERT_EQ(::symlink(a.c_str(), (w / "l1").c_str()), 0);
  for (int i = 0; i < 12; ++i) {
    b += (i ? "/" : "") + part + std::to_string(i);
    ASSERT_EQ(::mkdir((w / "l1/" + b).c_str(), 0700), 0);
  }
  ASSERT_EQ(::symlink(b.c_str(), (w / "l1/l2").c_str()), 0);
  ASSERT_GT((w / a + "/" + b).size(), static_cast<std::size_t>(PATH_MAX));
  for (const auto &cmd : commands) {
    SCOPED_TRACE(cmd.name);
    write_file(w / "l1/l2/t.bin", previous);
    std::vector<std::string> args = cmd.args;
    for (auto &s : args)
      if (s == "@") s = "l1/l2/t.bin";
    auto r = run(args, "", w.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(w / "l1/l2/t.bin"), cmd.expected(w));
    expect_no_temporary_files(w / "l1/l2");
  }
  // The tree is taken down by short paths: the cleanup walks full ones.
  ::unlink((w / "l1/l2/t.bin").c_str());
  ::unlink((w / "l1/l2").c_str());
  for (std::string p = b; !p.empty(); p = p.substr(0, p.rfind('/') == std::string::npos ? 0 : p.rfind('/')))
    ::rmdir((w / "l1/" + p).c_str());
  ::unlink((w / "l1").c_str());
}

// The name swapped for a link to a file elsewhere while the command waits
// for its input (a FIFO): the result lands at the name (or in the file that was the
// target), never in the file the link points to.
TEST(Replace, NameSwappedDuringTheRun) {
  struct Case {
    const char *name;
    bool hard_link;  // the target has a second name: the result is copied into it
  } swaps[] = {
      {.name = "renamed over", .hard_link = false},
      {.name = "copied into", .hard_link = true},
  };
  for (const auto &c : swaps) {
    SCOPED_TRACE(c.name);
    work w;
    write_file(w / "dir/victim", "victim bytes");
    write_file(w / "t.bin", previous);
    if (c.hard_link) {
      ASSERT_EQ(::link((w / "t.bin").c_str(), (w / "t-link.bin").c_str()), 0);
    }
    ASSERT_EQ(::mkfifo((w / "fifo").c_str(), 0600), 0);
    std::thread swapper([&] {
      // The program opens its input only after it has bound its target, and
      // the FIFO opens for writing only once it is opened for reading.
      int fd = ::open((w / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      ::rename((w / "t.bin").c_str(), (w / "old.bin").c_str());
      if (::symlink((w / "dir/victim").c_str(), (w / "t.bin").c_str()) != 0) std::abort();
      if (::write(fd, w.plain.data(), w.plain.size()) != static_cast<ssize_t>(w.plain.size())) std::abort();
      ::close(fd);
    });
    auto r = run({"key.sig", "--create-user", "t.bin", "--file", "fifo"}, "", w.path);
    swapper.join();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(w / "dir/victim"), "victim bytes");
    const std::string result = read_file(w / "u.bin");
    if (c.hard_link) {
      // The file bound at the start got the result; the link was left alone.
      EXPECT_EQ(read_file(w / "old.bin"), result);
      EXPECT_EQ(read_file(w / "t-link.bin"), result);
    } else {
      struct stat st;
      ASSERT_EQ(::lstat((w / "t.bin").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(read_file(w / "t.bin"), result);
      EXPECT_EQ(read_file(w / "old.bin"), previous);
    }
    expect_no_temporary_files(w.path);
  }
}

}  // namespace
}  // namespace faults

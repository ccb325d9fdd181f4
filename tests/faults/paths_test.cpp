// Paths that are not what a command needs: a directory, a file in a
// directory that does not exist, a file nobody may read or write; signature
// files of every length around 256 bytes; and one file given for two roles.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "faults/work.h"

namespace faults {
namespace {

// A command line with one role's path left open ("@").
struct Command {
  const char *name;
  // Exactly one element is "@"; expect_refused puts the path under test in its place and leaves
  // the rest of the line valid.
  std::vector<std::string> args;
  std::string input;  // what a prompt would read, had it come
  // Null where the open role is itself the file to be written: there is then no second file to
  // watch, and the `unchanged` callback does the checking.
  const char *target;  // the file the command writes
};

// Each line has -t, so a command that got past its path checks would print "Login: " and show
// itself in the output. Encryption is given the password twice, decryption once. The decryption
// roles that name t.bin read the one the scratch folder comes with, made for ann and pw.
const Command roles[] = {
    {.name = "signature path", .args = {"-t", "--sig", "@"}, .input = "key text\n", .target = nullptr},
    {.name = "encryption: signature path", .args = {"-t", "@", "--create-user", "t.bin", "--file", "in"},
     .input = "ann\npw\npw\n", .target = "t.bin"},
    {.name = "encryption: user path", .args = {"-t", "key.sig", "--create-user", "@", "--file", "in"},
     .input = "ann\npw\npw\n", .target = nullptr},
    {.name = "encryption: input path", .args = {"-t", "key.sig", "--create-user", "t.bin", "--file", "@"},
     .input = "ann\npw\npw\n", .target = "t.bin"},
    {.name = "decryption: signature path", .args = {"-t", "@", "--user", "t.bin", "--file", "o"}, .input = "ann\npw\n",
     .target = "o"},
    {.name = "decryption: user path", .args = {"-t", "key.sig", "--user", "@", "--file", "o"}, .input = "ann\npw\n",
     .target = "o"},
    {.name = "decryption: output path", .args = {"-t", "key.sig", "--user", "t.bin", "--file", "@"},
     .input = "ann\npw\n", .target = nullptr},
};

constexpr const char *setpriv = "/usr/bin/setpriv";
constexpr uid_t unprivileged = 4321;

// Runs the program as the unprivileged user through setpriv, with the work
// folder and all it holds made that user's first (root runs the suite).
run_result run_unprivileged(work &w, const std::vector<std::string> &args, const std::string &input) {
  bool handed = ::lchown(w.path.c_str(), unprivileged, unprivileged) == 0;
  for (const std::string &name : list_dir(w.path))
    handed = ::lchown((w / name).c_str(), unprivileged, unprivileged) == 0 && handed;
  if (!handed) ADD_FAILURE() << "cannot hand " << w.path << " to user " << unprivileged << ": " << std::strerror(errno);
  std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(unprivileged),
                                   "--regid=" + std::to_string(unprivileged), "--clear-groups", OSKEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  before_exec = [&] {
    if (::chdir(w.path.c_str()) != 0) ::_exit(126);
    std::vector<char *> v;
    for (auto &a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    ::execv(setpriv, v.data());
    ::_exit(127);
  };
  run_result r = run(args, input, w.path);
  before_exec = nullptr;
  return r;
}

// Every role given a path that is no usable file fails with "File read
// error!" before any prompt, and leaves the path and the command's target
// as they were. With `unprivileged_as_root`, a suite run as root runs the
// program as an unprivileged user, whom permissions bind.
void expect_refused(const std::string &kind, void (*make)(work &), bool (*unchanged)(work &),
                    bool unprivileged_as_root = false) {
  for (const auto &c : roles) {
    SCOPED_TRACE(std::string(c.name) + ", " + kind);
    work w;
    make(w);
    if (c.target) write_file(w / c.target, previous);
    std::vector<std::string> args = c.args;
    for (auto &a : args)
      if (a == "@") a = kind;
    auto r = unprivileged_as_root && ::geteuid() == 0 ? run_unprivileged(w, args, c.input) : run(args, c.input, w.path);
    EXPECT_EQ(r.out, file_read);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(unchanged(w));
    if (c.target) {
      EXPECT_EQ(read_file(w / c.target), previous);
    }
    expect_no_temporary_files(w.path);
    expect_no_temporary_files(w / "dir");
  }
}

// "dir" is already in the scratch folder, so there is nothing to make; it must still be empty
// afterwards.
TEST(BadPath, Directory) {
  expect_refused(
      "dir", [](work &) {}, [](work &w) { return list_dir(w / "dir").empty(); });
}

// The parent is what gets checked: a command that created "missing" on its way to failing would be
// caught even if it wrote no file.
TEST(BadPath, InADirectoryThatDoesNotExist) {
  expect_refused(
      "missing/file", [](work &) {}, [](work &w) { return !file_exists(w / "missing"); });
}

// Permissions do not bind root: as root the program runs as another user.
TEST(BadPath, FileNobodyMayReadOrWrite) {
  if (::geteuid() == 0 && ::access(setpriv, X_OK) != 0)
    GTEST_SKIP() << setpriv << " is missing (Debian package util-linux), and permissions do not bind root";
  expect_refused(
      "locked", [](work &w) { write_file(w / "locked", "locked bytes", 0); },
      [](work &w) {
        ::chmod((w / "locked").c_str(), 0600);
        bool same = read_file(w / "locked") == "locked bytes";
        ::chmod((w / "locked").c_str(), 0);
        return same && file_mode(w / "locked") == 0;
      },
      true);
}

// The limit is a minimum: 255 bytes are refused, 256 and more accepted. Longer files must give the
// very bytes that key.sig gives, which shows that what follows the first 256 bytes has no effect.
TEST(SignatureFile, EveryLengthAround256) {
  struct Case {
    std::size_t size;
    bool accepted;
  } cases[] = {
      {.size = 0, .accepted = false},
      {.size = 1, .accepted = false},
      {.size = 255, .accepted = false},
      {.size = 256, .accepted = true},
      {.size = 257, .accepted = true},
      {.size = 1000, .accepted = true},
  };
  work w;
  const std::string expected_user = read_file(w / "u.bin");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    // With a key of 256 bytes, four copies make 1024, enough for the case of 1000, and every cut
    // of 256 or more begins with the whole key.
    std::string sig = (w.key + w.key + w.key + w.key).substr(0, c.size);
    write_file(w / "s.sig", sig);
    // The folder is shared by all lengths, so both targets are reset each round. Otherwise the 257
    // case would find the right results left by the 256 case and pass even if the commands wrote
    // nothing.
    write_file(w / "t.bin", previous);
    write_file(w / "o", previous);
    auto e = run({"s.sig", "--create-user", "t.bin", "--file", "in"}, "", w.path);
    // Decrypts u.bin and not the t.bin just written, so the two commands are judged independently.
    auto d = run({"s.sig", "--user", "u.bin", "--file", "o"}, "", w.path);
    EXPECT_EQ(e.out, c.accepted ? "" : file_read);
    EXPECT_EQ(e.status, c.accepted ? 0 : 1);
    EXPECT_EQ(read_file(w / "t.bin"), c.accepted ? expected_user : previous);
    EXPECT_EQ(d.out, c.accepted ? "" : file_read);
    EXPECT_EQ(d.status, c.accepted ? 0 : 1);
    EXPECT_EQ(read_file(w / "o"), c.accepted ? w.plain : previous);
    expect_no_temporary_files(w.path);
  }
}

// 256 bytes that are no permutation are refused at encryption, yet still
// read as a key table at decryption, which ends in its verification, never
// in a crash.
TEST(SignatureFile, TableThatIsNoPermutation) {
  work w;
  // The length is right, so only the content can be the reason for the refusal.
  write_file(w / "flat.sig", std::string(256, 'A'));
  write_file(w / "hello", "hello");
  auto e = run({"flat.sig", "--create-user", "f.bin", "--file", "hello"}, "", w.path);
  EXPECT_EQ(e.out, file_read);
  EXPECT_EQ(e.status, 1);
  EXPECT_FALSE(file_exists(w / "f.bin"));
  // What such a table would have made of "hello": every byte 'A'.
  write_file(w / "f.bin", defaults + "\x15" "5\nAAAAA");
  // The login lines match the defaults and the size line says 5 for five bytes of ciphertext, so
  // the run gets past the owner check and the format and fails only at the verification.
  auto d = run({"flat.sig", "--user", "f.bin", "--file", "o"}, "", w.path);
  // No "o" was laid down beforehand, so the failed result is still written out and can be
  // examined; an existing file would have been kept.
  EXPECT_EQ(d.out, verification);
  EXPECT_EQ(d.status, 1);
  // 'A' is found at position 0 whatever the rotation.
  EXPECT_EQ(read_file(w / "o"), std::string(5, '\0'));
}

// One file in two roles, named the same way or another.
TEST(SamePath, TwoRoles) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    int status;
    // Null where the output, the status and the three key comparisons in the loop say enough.
    void (*check)(work &);
  } cases[] = {
      {.name = "user file is the signature file", .args = {"key.sig", "--create-user", "key.sig", "--file", "in"},
       .out = file_read, .status = 1, .check = nullptr},
      {.name = "user file is the signature file, spelled otherwise",
       .args = {"key.sig", "--create-user", "./key.sig", "--file", "in"}, .out = file_read, .status = 1,
       .check = nullptr},
      {.name = "user file is a link to the signature file",
       .args = {"key.sig", "--create-user", "link.sig", "--file", "in"}, .out = file_read, .status = 1,
       .check = nullptr},
      {.name = "user file is a hard link to the signature file",
       .args = {"key.sig", "--create-user", "hard.sig", "--file", "in"}, .out = file_read, .status = 1,
       .check = nullptr},
      {.name = "all three the same", .args = {"key.sig", "--create-user", "key.sig", "--file", "key.sig"},
       .out = file_read, .status = 1, .check = nullptr},
      {.name = "output is the signature file", .args = {"key.sig", "--user", "u.bin", "--file", "key.sig"},
       .out = file_read, .status = 1, .check = nullptr},
      {.name = "output is a link to the signature file", .args = {"key.sig", "--user", "u.bin", "--file", "link.sig"},
       .out = file_read, .status = 1, .check = nullptr},
      {.name = "output is a hard link to the signature file",
       .args = {"key.sig", "--user", "u.bin", "--file", "hard.sig"}, .out = file_read, .status = 1, .check = nullptr},
      {.name = "the signature file as the user file", .args = {"key.sig", "--user", "key.sig", "--file", "o"},
       .out = wrong_format, .status = 1, .check = [](work &w) { EXPECT_FALSE(file_exists(w / "o")); }},
      {.name = "the signature file as the input", .args = {"key.sig", "--create-user", "k.bin", "--file", "key.sig"},
       .out = "", .status = 0,
       .check = [](work &w) {
         // Success alone would not show that the key was encrypted properly, so it is decrypted
         // again and compared.
         EXPECT_EQ(run({"key.sig", "--user", "k.bin", "--file", "o"}, "", w.path).status, 0);
         EXPECT_EQ(read_file(w / "o"), w.key);
       }},
      {.name = "encryption into its input", .args = {"key.sig", "--create-user", "in", "--file", "in"}, .out = "",
       .status = 0, .check = [](work &w) {
         // u.bin is the same input encrypted with the same key and credentials, so equal bytes
         // show that the input was not spoiled by being overwritten.
         EXPECT_EQ(read_file(w / "in"), read_file(w / "u.bin"));
       }},
      {.name = "encryption into a link to its input", .args = {"key.sig", "--create-user", "link.in", "--file", "in"},
       .out = "", .status = 0,
       .check = [](work &w) {
         // Read by the real name, not the link's: had the link itself been replaced, "in" would
         // still hold the plain text.
         EXPECT_EQ(read_file(w / "in"), read_file(w / "u.bin"));
       }},
      {.name = "decryption onto its user file", .args = {"key.sig", "--user", "u.bin", "--file", "u.bin"}, .out = "",
       .status = 0, .check = [](work &w) { EXPECT_EQ(read_file(w / "u.bin"), w.plain); }},
      {.name = "decryption onto a damaged user file", .args = {"key.sig", "--user", "bad.bin", "--file", "bad.bin"},
       .out = verification, .status = 1,
       .check = [](work &w) {
         // A failed verification replaces no existing file: here the only copy.
         std::string bad = read_file(w / "u.bin");
         // This case never writes u.bin, so the same flip rebuilds the damaged bytes to compare
         // with.
         bad[defaults.size() + 6 + 99] ^= 0x10;
         EXPECT_EQ(read_file(w / "bad.bin"), bad);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, since several of them overwrite "in" or u.bin.
    work w;
    ASSERT_EQ(::symlink("key.sig", (w / "link.sig").c_str()), 0);
    // A hard link has no path to resolve back to key.sig, so comparing names, even resolved ones,
    // cannot find the match; only the identity of the file can.
    ASSERT_EQ(::link((w / "key.sig").c_str(), (w / "hard.sig").c_str()), 0);
    ASSERT_EQ(::symlink("in", (w / "link.in").c_str()), 0);
    std::string bad = read_file(w / "u.bin");
    // Past the login lines come the checksum byte, the size and a newline: 1 + 4 + 1 = 6 for a
    // size of four digits. The flip then hits ciphertext byte 99, counted from 0, and leaves the
    // header whole, so the failure is one of verification and not of owner or format.
    bad[defaults.size() + 6 + 99] ^= 0x10;
    write_file(w / "bad.bin", bad);
    auto r = run(c.args, "", w.path);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(w / "key.sig"), w.key);
    // The names catch different accidents: a write into the file changes all three, a rename over
    // key.sig leaves the old bytes only here, and a rename over link.sig shows only through that
    // name.
    EXPECT_EQ(read_file(w / "hard.sig"), w.key);
    EXPECT_EQ(read_file(w / "link.sig"), w.key);
    if (c.check) c.check(w);
    expect_no_temporary_files(w.path);
  }
}

}  // namespace
}  // namespace faults

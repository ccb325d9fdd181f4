// Whole-program runs of the encryption and decryption commands: the bytes
// they write, what they print, and their exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "oskel_defaults.h"
#include "support/files.h"
#include "support/program.h"

namespace {

using namespace oskel_test;

// Runs the program in scratch folders and compares the files it leaves, its output and its exit
// status with what is expected. Fixtures pin the exact bytes of a user file, which a round trip
// alone could not do, since matching errors in both directions would cancel out. The remaining
// tests encrypt first and, where decryption matters, feed the result back. Without -t no prompt
// appears and the default credentials, spelled here as the two lines that open a user file, are
// used.
const std::string defaults = std::string(OSKEL_DEFAULT_LOGIN) + "\n" + OSKEL_DEFAULT_PASSWORD + "\n";
// The prompts follow each other on one line because the typed answers and their newlines do not
// show up in the captured output.
const std::string dialogue_prompts = "Login: Password: Repeat password: ";

// The temp_dir base is constructed before this body runs, so the path built from *this already
// lies in the new folder.
struct work : temp_dir {
  work() { write_file(*this / "key.sig", fixture("user/key.sig")); }
};

TEST(Encryption, KnownAnswerUserFile) {
  work w;
  write_file(w / "plain.bin", fixture("user/plain.bin"));
  auto r = run({"-t", "key.sig", "--create-user", "alice.bin", "--file", "plain.bin"},
               "alice\ns3cret pass\ns3cret pass\n", w.path);
  EXPECT_EQ(r.out, dialogue_prompts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(w / "alice.bin"), fixture("user/alice.bin"));
  // Comparing the whole listing also catches a temporary file left behind.
  EXPECT_EQ(list_dir(w.path), (std::vector<std::string>{"alice.bin", "key.sig", "plain.bin"}));
}

TEST(Decryption, KnownAnswers) {
  struct Case {
    const char *name, *sig, *user, *plain, *input;
  } cases[] = {
      {.name = "permutation", .sig = "user/key.sig", .user = "user/alice.bin", .plain = "user/plain.bin",
       .input = "alice\ns3cret pass\n"},
      {.name = "table with repeated and absent bytes", .sig = "user/odd.sig", .user = "user/odd_user.bin",
       .plain = "user/odd_plain.bin", .input = "bob\n4242\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir w;
    write_file(w / "k.sig", fixture(c.sig));
    write_file(w / "u.bin", fixture(c.user));
    // Here -t follows the signature file, while the encryption test puts it first, so both orders
    // are covered.
    auto r = run({"k.sig", "-t", "--user", "u.bin", "--file", "out"}, c.input, w.path);
    EXPECT_EQ(r.out, "Login: Password: ");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(w / "out"), fixture(c.plain));
  }
}

TEST(RoundTrip, ByteIdenticalForManySizes) {
  work w;
  // 9 and 10 straddle the step from one to two digits in the size line; 262143 to 262145 straddle
  // 256 KiB, and 3u << 20 is 3 MiB.
  for (std::size_t size : {0u, 1u, 2u, 9u, 10u, 255u, 256u, 4095u, 65536u, 262143u, 262144u, 262145u, 3u << 20}) {
    SCOPED_TRACE(size);
    std::string plain = random_bytes(size, static_cast<unsigned>(size));
    write_file(w / "in", plain);
    auto enc = run({"key.sig", "--create-user", "u.bin", "--file", "in"}, "", w.path);
    EXPECT_EQ(enc.out, "");
    EXPECT_EQ(enc.status, 0);
    std::string user = read_file(w / "u.bin");
    EXPECT_EQ(user.substr(0, defaults.size()), defaults);
    // After the credentials come one checksum byte, the size in decimal, a newline and as many
    // ciphertext bytes as there was plaintext. For 256 bytes that is 1 + 3 + 1 + 256 = 261.
    EXPECT_EQ(user.size(), defaults.size() + 1 + std::to_string(size).size() + 1 + size);
    auto dec = run({"key.sig", "--user", "u.bin", "--file", "out"}, "", w.path);
    EXPECT_EQ(dec.out, "");
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(read_file(w / "out"), plain);
  }
}

TEST(Encryption, EmptyInputEndsWithChecksumFFAndSizeZero) {
  work w;
  write_file(w / "in", "");
  auto r = run({"key.sig", "--create-user", "u.bin", "--file", "in"}, "", w.path);
  EXPECT_EQ(r.status, 0);
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, the 0 of the size would become part of the escape.
  EXPECT_EQ(read_file(w / "u.bin"), defaults + "\xff" "0\n");
}

// Two encryptions of one input give the same file: run twice with one
// signature file, and with a longer signature file whose first 256 bytes are
// that one.
TEST(Encryption, TwoRunsGiveIdenticalFiles) {
  struct {
    const char *name;
    const char *second_sig;  // the signature file of the second run
    std::size_t size;
    unsigned seed;
  } cases[] = {
      {.name = "same input twice", .second_sig = "key.sig", .size = 5000, .seed = 7},
      {.name = "long signature file uses its first 256 bytes", .second_sig = "long.sig", .size = 1000, .seed = 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    work w;
    write_file(w / "long.sig", fixture("user/key.sig") + "trailing bytes");
    write_file(w / "in", random_bytes(c.size, c.seed));
    EXPECT_EQ(run({"key.sig", "--create-user", "a.bin", "--file", "in"}, "", w.path).status, 0);
    EXPECT_EQ(run({c.second_sig, "--create-user", "b.bin", "--file", "in"}, "", w.path).status, 0);
    EXPECT_EQ(read_file(w / "a.bin"), read_file(w / "b.bin"));
  }
}

TEST(Encryption, PipeInputGivesTheSameFileAsARegularOne) {
  work w;
  // The size stands in the header ahead of the ciphertext, yet a pipe has no length to ask for, so
  // the result must not depend on knowing it in advance. 300000 bytes are also more than a Linux
  // pipe holds by default (65536), so they cannot all be waiting at once.
  for (std::size_t size : {0u, 5u, 12u, 300000u}) {
    SCOPED_TRACE(size);
    std::string plain = random_bytes(size, 11);
    write_file(w / "in", plain);
    EXPECT_EQ(run({"key.sig", "--create-user", "file.bin", "--file", "in"}, "", w.path).status, 0);
    // Without -t nothing is asked, which leaves standard input free to carry the plaintext.
    auto r = run({"key.sig", "--create-user", "pipe.bin", "--file", "/dev/stdin"}, plain, w.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(w / "pipe.bin"), read_file(w / "file.bin"));
  }
}

TEST(Decryption, UserFileFromAPipe) {
  work w;
  std::string plain = random_bytes(100000, 5);
  write_file(w / "in", plain);
  ASSERT_EQ(run({"key.sig", "--create-user", "u.bin", "--file", "in"}, "", w.path).status, 0);
  auto r = run({"key.sig", "--user", "/dev/stdin", "--file", "out"}, read_file(w / "u.bin"), w.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(w / "out"), plain);
}

TEST(Commands, WriteToTargetsThatAreNotRegularFiles) {
  work w;
  std::string plain = random_bytes(70000, 9);
  write_file(w / "in", plain);
  ASSERT_EQ(run({"key.sig", "--create-user", "u.bin", "--file", "in"}, "", w.path).status, 0);
  // A user file written straight to standard output is the same file.
  auto enc = run({"key.sig", "--create-user", "/dev/stdout", "--file", "in"}, "", w.path);
  EXPECT_EQ(enc.status, 0);
  // Equality with the whole captured output also shows that no message is mixed into the data.
  EXPECT_EQ(enc.out, read_file(w / "u.bin"));
  auto dec = run({"key.sig", "--user", "u.bin", "--file", "/dev/stdout"}, "", w.path);
  EXPECT_EQ(dec.status, 0);
  EXPECT_EQ(dec.out, plain);
  EXPECT_EQ(run({"key.sig", "--user", "u.bin", "--file", "/dev/null"}, "", w.path).status, 0);
}

TEST(Commands, StandardOutputRedirectedToAFileIsWrittenInPlace) {
  work w;
  write_file(w / "in", "plaintext\n");
  ASSERT_EQ(run({"key.sig", "--create-user", "u.bin", "--file", "in"}, "", w.path).status, 0);
  // The braces give both echoes and the program one shared open file with one offset. If the
  // program replaced r.txt, truncated it or wrote from its start, the line before or the line
  // after would be lost or misplaced.
  std::string script = "cd '" + w.path + "' && { echo before; '" + OSKEL_BINARY +
                       "' key.sig --user u.bin --file /dev/stdout; echo after; } > r.txt";
  // This status is that of the last echo, so the decryption is judged by the content of r.txt.
  ASSERT_EQ(std::system(script.c_str()), 0);
  EXPECT_EQ(read_file(w / "r.txt"), "before\nplaintext\nafter\n");
}

TEST(Commands, IntoItself) {
  work w;
  std::string plain = random_bytes(300000, 13);
  write_file(w / "f", plain);
  // Input and target are the same file, so its old content must stay readable until all of it has
  // been encrypted.
  EXPECT_EQ(run({"key.sig", "--create-user", "f", "--file", "f"}, "", w.path).status, 0);
  // f now holds ciphertext, so the reference file is made from a fresh copy of the plaintext.
  write_file(w / "in", plain);
  EXPECT_EQ(run({"key.sig", "--create-user", "expected.bin", "--file", "in"}, "", w.path).status, 0);
  EXPECT_EQ(read_file(w / "f"), read_file(w / "expected.bin"));
  EXPECT_EQ(run({"key.sig", "--user", "f", "--file", "f"}, "", w.path).status, 0);
  EXPECT_EQ(read_file(w / "f"), plain);
}

TEST(Commands, NewFilesAreOwnerOnlyAndReplacedFilesKeepModeAndOwner) {
  work w;
  write_file(w / "in", "secret data");
  ASSERT_EQ(run({"key.sig", "--create-user", "u.bin", "--file", "in"}, "", w.path).status, 0);
  EXPECT_EQ(file_mode(w / "u.bin"), 0600u);
  ASSERT_EQ(run({"key.sig", "--user", "u.bin", "--file", "out"}, "", w.path).status, 0);
  EXPECT_EQ(file_mode(w / "out"), 0600u);
  // Both modes differ from 0600, so a kept mode can be told from that of a newly created file.
  write_file(w / "old.bin", "old", 0640);
  write_file(w / "old.out", "old", 0604);
  ASSERT_EQ(run({"key.sig", "--create-user", "old.bin", "--file", "in"}, "", w.path).status, 0);
  ASSERT_EQ(run({"key.sig", "--user", "old.bin", "--file", "old.out"}, "", w.path).status, 0);
  EXPECT_EQ(file_mode(w / "old.bin"), 0640u);
  // As root, a file of another owner keeps its owner too.
  if (::geteuid() == 0) {
    // The numbers need no matching accounts, as chown takes any id from root. The next run then
    // has to replace a file that belongs to someone else.
    ASSERT_EQ(::chown((w / "old.out").c_str(), 1234, 5678), 0);
    ASSERT_EQ(run({"key.sig", "--user", "old.bin", "--file", "old.out"}, "", w.path).status, 0);
    struct stat st;
    ASSERT_EQ(::stat((w / "old.out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  // Placed after the branch, so that as root it also covers the replacement made after the chown,
  // which must not lose the mode.
  EXPECT_EQ(file_mode(w / "old.out"), 0604u);
  EXPECT_EQ(read_file(w / "old.out"), "secret data");
}

TEST(Commands, SymbolicLinksAreWrittenThrough) {
  work w;
  write_file(w / "in", "linked");
  // The link dangles at this point: real.bin does not exist until the command creates it through
  // the link. A relative target is resolved from the folder that holds the link.
  ASSERT_EQ(::symlink("real.bin", (w / "link.bin").c_str()), 0);
  ASSERT_EQ(run({"key.sig", "--create-user", "link.bin", "--file", "in"}, "", w.path).status, 0);
  ASSERT_EQ(::symlink("real.out", (w / "link.out").c_str()), 0);
  ASSERT_EQ(run({"key.sig", "--user", "link.bin", "--file", "link.out"}, "", w.path).status, 0);
  EXPECT_EQ(read_file(w / "real.out"), "linked");
  // Had a link been replaced by a regular file, real.bin or real.out would be absent from this
  // listing.
  EXPECT_EQ(list_dir(w.path), (std::vector<std::string>{"in", "key.sig", "link.bin", "link.out", "real.bin", "real.out"}));
}

}  // namespace

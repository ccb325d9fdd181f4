// Writes the seed corpora under fuzz/corpus/<target>/: a few well-formed
// inputs for each target and a few that are just wrong, so the fuzzers start
// past the header, the size line and the dialogues. Run it from the source
// folder: fuzz_make_seeds fuzz/corpus
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "model.h"
#include "oskel_defaults.h"

namespace {

// Set by main before the first seed is written; seed puts it in front of each path.
std::string root;

// Writes one input as root/target/name, replacing a file already there. It creates no directory,
// so the target's folder has to exist beforehand. A failure ends the whole program with status 1,
// and the seeds after it are not written.
void seed(const std::string &target, const std::string &name, const std::string &bytes) {
  std::string p = root + "/" + target + "/" + name;
  std::FILE *f = std::fopen(p.c_str(), "wb");
  // The result of fclose counts too, because buffered bytes may reach the disk only then. An empty
  // input passes: fwrite returns 0, which equals its size.
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(p.c_str());
    std::exit(1);
  }
}

std::string bytes_of(const model::table &t) { return std::string(t.begin(), t.end()); }

const std::string defaults_login = OSKEL_DEFAULT_LOGIN, defaults_password = OSKEL_DEFAULT_PASSWORD;

void decrypt_seeds() {
  const model::table k = model::key_table("decryption fuzzing");
  auto user = [&](const std::string &login, const std::string &password, const std::string &plain) {
    return model::user_file(k, login, password, plain);
  };
  std::string text = "The quick brown fox jumps over the lazy dog.\n";
  seed("decrypt", "defaults", user(defaults_login, defaults_password, text));
  seed("decrypt", "host", user("ann", "pw", text));
  seed("decrypt", "empty_plaintext", user(defaults_login, defaults_password, ""));
  // With nothing after the two lines, model::read_header keeps its defaults: checksum 0xFF, size
  // 0, a valid number. Those fit an empty plaintext, so given these credentials the model accepts
  // the file.
  seed("decrypt", "header_only", defaults_login + "\n" + defaults_password + "\n");
  std::string good = user(defaults_login, defaults_password, text);
  // Index of the checksum byte: both texts plus their two newlines. The size digits start at body
  // + 1.
  std::size_t body = defaults_login.size() + defaults_password.size() + 2;
  // The text is 45 bytes long, so its size line is "45". Both digits are replaced by one "x",
  // which is why the tail resumes at body + 3; a text whose length has more or fewer digits needs
  // another offset.
  seed("decrypt", "damaged_size", good.substr(0, body + 1) + "x" + good.substr(body + 3));
  // 46 bytes of ciphertext against a stated size of 45.
  seed("decrypt", "one_byte_more", good + "!");
  // The largest 64-bit value with a further 0 behind it, so the size overflows on its last digit.
  seed("decrypt", "huge_size", good.substr(0, body + 1) + "184467440737095516150\n");
}

// Layout: flags, signature length in two bytes with the low one first, login length, password
// length, then the four texts. The plaintext needs no length because it runs to the end. A
// 300-byte signature is written as 0x2C 0x01. Login and password lengths have one byte each, so
// neither may exceed 255.
std::string roundtrip_seed(std::uint8_t flags, const std::string &sig, const std::string &login,
                           const std::string &password, const std::string &plain) {
  std::string s;
  s += static_cast<char>(flags);
  s += static_cast<char>(sig.size() & 0xFF);
  s += static_cast<char>(sig.size() >> 8);
  s += static_cast<char>(login.size());
  s += static_cast<char>(password.size());
  return s + sig + login + password + plain;
}

void roundtrip_seeds() {
  std::string perm = bytes_of(model::key_table("round trip"));
  std::string flat(256, '\0');
  std::string plain = "Some plaintext, with bytes \x01\x80\xff and a newline\n";
  seed("roundtrip", "permutation", roundtrip_seed(0x00, perm, "", "", plain));
  seed("roundtrip", "made_permutation", roundtrip_seed(0x02, flat, "", "", plain));
  seed("roundtrip", "not_permutation", roundtrip_seed(0x00, flat + "tail", "", "", plain));
  seed("roundtrip", "short_signature", roundtrip_seed(0x20, perm.substr(0, 255), "", "", plain));
  seed("roundtrip", "long_signature", roundtrip_seed(0x00, perm + std::string(44, 'x'), "", "", plain));
  seed("roundtrip", "host_credentials", roundtrip_seed(0x01, perm, "ann", "pw", plain));
  seed("roundtrip", "pipes", roundtrip_seed(0x1c, perm, "", "", plain));
  seed("roundtrip", "existing_targets", roundtrip_seed(0x21, perm, std::string(31, 'l'), std::string(31, 'p'), ""));
  seed("roundtrip", "host_trailing_newlines", roundtrip_seed(0x01, perm, "ann\n", "pw\n", plain));
  seed("roundtrip", "host_newline_inside", roundtrip_seed(0x21, perm, "an\nn", "pw", plain));
}

// One byte for the number of arguments, each argument closed by a zero byte, and whatever remains
// is the input. For example {"--sig", "new.sig"} starts with 2, then "--sig", 0, "new.sig", 0.
std::string cmdline_seed(const std::vector<std::string> &args, const std::string &input) {
  std::string s(1, static_cast<char>(args.size()));
  // The zero is built as a one-character string because appending the literal "\0" would add
  // nothing.
  for (const auto &a : args) s += a + std::string(1, '\0');
  return s + input;
}

void cmdline_seeds() {
  seed("cmdline", "signature", cmdline_seed({"--sig", "new.sig"}, "key text\n"));
  seed("cmdline", "encrypt", cmdline_seed({"key.sig", "--create-user", "new.bin", "--file", "in"}, ""));
  seed("cmdline", "decrypt", cmdline_seed({"key.sig", "--user", "u.bin", "--file", "out"}, ""));
  seed("cmdline", "typed_encrypt", cmdline_seed({"-t", "key.sig", "-c", "new.bin", "-f", "in"}, "ann\npw\npw\n"));
  seed("cmdline", "typed_decrypt", cmdline_seed({"-t", "key.sig", "-u", "t.bin", "-f", "out"}, "ann\npw\n"));
  seed("cmdline", "into_itself", cmdline_seed({"key.sig", "-c", "in", "-f", "in"}, ""));
  seed("cmdline", "onto_itself", cmdline_seed({"key.sig", "-u", "u.bin", "-f", "u.bin"}, ""));
  seed("cmdline", "over_the_key", cmdline_seed({"key.sig", "-u", "u.bin", "-f", "link.sig"}, ""));
  seed("cmdline", "short_key", cmdline_seed({"short.sig", "-c", "new.bin", "-f", "in"}, ""));
  seed("cmdline", "directory", cmdline_seed({"key.sig", "-u", "dir", "-f", "out"}, ""));
  seed("cmdline", "help", cmdline_seed({"-x", "--help"}, ""));
}

void console_seeds() {
  seed("console", "typed", "ann\npw\npw\n");
  seed("console", "empty_line", "\n");
  seed("console", "nothing", "");
  // 31 bytes is the most an entry stores. The next character is read and dropped, and here that is
  // the newline, so the following entry starts in the right place.
  seed("console", "longest", std::string(31, 'a') + "\n" + std::string(31, 'b') + "\n" + std::string(31, 'b') + "\n");
  // In the model's creation dialogue the login stores 31 of the 33 letters and drops one, so the
  // password becomes the leftover "a". The repeat then begins with "b" and fails.
  seed("console", "too_long", std::string(33, 'a') + "\n" + std::string(32, 'b') + "\n" + std::string(32, 'b') + "\n");
  seed("console", "high_bytes", "\xc3\xa9t\xc3\xa9\n\xc3\xa0\xff\n\xc3\xa0\xff\n");
}

void header_seeds() {
  const std::string l31(31, 'l'), p31(31, 'p');
  // Both targets get the same bodies, so a case added here reaches the two of them.
  for (const char *target : {"header", "header_model"}) {
    // The header target reads the bytes as they are after an even first byte.
    const std::string raw = std::string(target) == "header" ? std::string(1, '\0') : "";
    // The literal is split after \x42 because a hex escape would otherwise swallow the digits 12.
    // The ciphertext is exactly 12 bytes long.
    seed(target, "plain", raw + "ann\npw\n\x42" "12\nciphertext!!");
    seed(target, "empty_plaintext", raw + "ann\npw\n\xff" "0\n");
    // The checksum byte is itself a newline, and the 5 bytes of ciphertext begin with whitespace.
    // Only the one newline after the size may be skipped.
    seed(target, "checksum_newline", raw + "a\nb\n\n5\n\n\t xy");
    // Each line is exactly 32 bytes with its newline, the most a line may take.
    seed(target, "longest_lines", raw + l31 + "\n" + p31 + "\n7" "1\nx");
    // The login takes 32 of the 40 bytes and the password the other 8 with the newline. Then "p"
    // becomes the checksum and "w" stands where a digit must, so this is no number.
    seed(target, "line_spills", raw + std::string(40, 'x') + "\npw\n");
    seed(target, "space_before_size", raw + "a\nb\nc \n\t 9\nr");
    seed(target, "longest_size", raw + "a\nb\nc18446744073709551615\n");
    // One above the largest 64-bit value, to pair with the seed before it.
    seed(target, "size_too_long", raw + "a\nb\nc18446744073709551616\n");
    seed(target, "not_a_number", raw + "a\nb\nc-1\n");
    seed(target, "ends_after_password", raw + "a\nb\n");
  }
  // A written header: lengths and texts of login and password, checksum,
  // size on its scale, then a ciphertext.
  seed("header", "written", std::string("\x01\x03" "ann" "\x02" "pw" "\x0a\x03") + std::string(8, '\xff') + "rest");
  // An odd first byte selects the written case. The length 0x1f is 31, the largest that survives
  // the target's remainder by 32; 0x20 would give an empty text.
  seed("header", "written_longest", std::string("\x01\x1f") + l31 + "\x1f" + p31 + "0" + std::string(9, '\x01'));
}

void options_seeds() {
  // Joins the arguments with a zero byte before each one, with no count and no zero at the end. An
  // empty argument therefore shows as two zeros in a row.
  auto argv = [](const std::vector<std::string> &args) {
    std::string s = "oskel-cryptor";
    for (const auto &a : args) s += std::string(1, '\0') + a;
    return s;
  };
  seed("options", "encrypt", argv({"key.sig", "--create-user", "u.bin", "--file", "in"}));
  seed("options", "decrypt", argv({"-t", "key.sig", "-u", "u.bin", "-f", "out"}));
  seed("options", "signature", argv({"in", "key.sig", "--sig", "--create-user", "u.bin"}));
  seed("options", "expecting_both", argv({"key.sig", "-f", "-u", "u.bin", "out"}));
  seed("options", "unknown_then_help", argv({"---x", "-h"}));
  seed("options", "version", argv({"", "-", "--version"}));
  seed("options", "hole", argv({"key.sig", "\xff", "-c", "u.bin"}));
  seed("options", "no_arguments", "oskel-cryptor");
}

void signature_seeds() {
  const std::string perm = bytes_of(model::key_table("signature"));
  seed("signature", "table", perm);
  seed("signature", "table_and_more", perm + "\x80\x00\x7f\xff");
  seed("signature", "one_byte_short", perm.substr(0, 255));
  // Full length, but one value fills all 256 places.
  seed("signature", "not_permutation", std::string(256, 'x') + "abcd");
}

// The differential targets read a few choices first: the key table's kind
// and seed, a stream offset and a length, each on a scale, then the bytes.
void data_path_seeds() {
  const std::string seed8(8, '\x5a');
  // The bytes follow the order in which the kernels target draws them: table, offset, length, the
  // two alignment shifts, the in-place bit, then three cuts. A new draw there would shift the
  // meaning of each byte behind it.
  seed("kernels", "permutation_at_0", std::string(1, '\0') + seed8 + std::string(9, '\0') + "\x06\x88\x13" + std::string(6, '\0'));
  seed("kernels", "k0_is_0x80", std::string(1, '\x80') + seed8 + "\x80" + "\x01" + std::string(8, '\x33') + "\x07\xff\xff" "\x05\x09\x01");
  seed("kernels", "raw_table", std::string(1, '\x01') + std::string(256, '\x11') + "\x02" + std::string(8, '\x77') + "\x00\x58\x02");
  seed("kernels", "few_values", std::string(1, '\x02') + seed8 + "\x03\x03" + std::string(8, '\x99') + "\x06\x20\x4e");
  seed("pump", "one_worker_file", std::string(1, '\0') + seed8 + "\x01" + std::string(9, '\0') + "\x06\x00\x20\x10\x00\x00\x05\x00\x80\x00");
  seed("pump", "pipe_small_chunks", std::string(1, '\0') + seed8 + "\x00" "\x01" + std::string(8, '\x44') + "\x06\x00\x10\x08\x00\x00\x03\x00\x03\x01\x10");
  seed("pump", "socket_large_chunks", std::string(1, '\x01') + std::string(256, '\x21') + "\x01\x00" + std::string(8, '\0') + "\x07\xc8\x32\x00\x01\x02\x00\x02\x80\x02\x40");
  // Into its own file, four workers, 4 KiB chunks, 78 KB: several chunks a stripe.
  seed("pump", "own_file_in_place", std::string(1, '\0') + seed8 + "\x01\x01\x10" + std::string(7, '\0') +
                                       std::string("\x07\xc7\x32\x64\x00\x02\x00\x00\x03\x80\x81\x10", 13));
  seed("combine", "pieces", std::string("\xff\x03\x01") + std::string(8, '\x10') + std::string(16, '\x55') + "\x10\x00\x40\x00\x41\x00\xff\x00" +
                               std::string(300, 'c'));
}

}  // namespace

int main(int argc, char **argv) {
  // A wrong call returns 2, apart from the 1 of a failed write.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  root = argv[1];
  decrypt_seeds();
  roundtrip_seeds();
  cmdline_seeds();
  console_seeds();
  header_seeds();
  options_seeds();
  signature_seeds();
  data_path_seeds();
  return 0;
}

// Writes the seed corpora under fuzz/corpus/<target>/: a few well-formed
// inputs for each target and a few that are just wrong, so the fuzzers start
// past the header, the size line and the dialogues. Run it from the source
// folder: fuzz_make_seeds fuzz/corpus
#include <cstdio>
#include <string>
#include <vector>

#include "model.h"
#include "oskel_defaults.h"

namespace {

std::string root;

void seed(const std::string &target, const std::string &name, const std::string &bytes) {
  std::string p = root + "/" + target + "/" + name;
  std::FILE *f = std::fopen(p.c_str(), "wb");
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
  seed("decrypt", "header_only", defaults_login + "\n" + defaults_password + "\n");
  std::string good = user(defaults_login, defaults_password, text);
  std::size_t body = defaults_login.size() + defaults_password.size() + 2;
  seed("decrypt", "damaged_size", good.substr(0, body + 1) + "x" + good.substr(body + 3));
  seed("decrypt", "one_byte_more", good + "!");
  seed("decrypt", "huge_size", good.substr(0, body + 1) + "184467440737095516150\n");
}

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

std::string cmdline_seed(const std::vector<std::string> &args, const std::string &input) {
  std::string s(1, static_cast<char>(args.size()));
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
  seed("console", "longest", std::string(31, 'a') + "\n" + std::string(31, 'b') + "\n" + std::string(31, 'b') + "\n");
  seed("console", "too_long", std::string(33, 'a') + "\n" + std::string(32, 'b') + "\n" + std::string(32, 'b') + "\n");
  seed("console", "high_bytes", "\xc3\xa9t\xc3\xa9\n\xc3\xa0\xff\n\xc3\xa0\xff\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  root = argv[1];
  decrypt_seeds();
  roundtrip_seeds();
  cmdline_seeds();
  console_seeds();
  return 0;
}

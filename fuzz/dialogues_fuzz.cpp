// The console reads over bytes in memory, as from a pipe: the signature key
// text, the creation dialogue and the reading dialogue, each held against
// the model's literal reading of the same bytes. No file and no descriptor
// is touched, so a run costs what the reading costs.
//
// Input: one byte that picks the reading, then the answers.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "harness.h"
#include "model.h"
#include "credentials/dialogues.h"
#include "keygen/keygen.h"
#include "sysio/console.h"

namespace {

// Every byte read (a zero byte among them) and the terminator after them.
bool same_bytes(const char *buf, const std::string &want) {
  return std::memcmp(buf, want.data(), want.size()) == 0 && buf[want.size()] == '\0';
}

oskel::console_input over(const std::uint8_t *data, std::size_t size) {
  oskel::console_input in;
  in.bytes = data;
  in.size = size;
  return in;
}

void key_text(const std::uint8_t *data, std::size_t size, const std::string &input) {
  oskel::console_input in = over(data, size);
  char text[oskel::console_key_max + 1];
  std::memset(text, 0x5A, sizeof text);
  const int result = oskel::read_key_text(in, text);
  const model::key_entry want = model::console_key(input);
  harness::check(result == (want.empty_line ? 1 : 0), "the key read's result differs from the model", input);
  harness::check(same_bytes(text, want.text), "the key text differs from the model", text);
  // The text's bytes alone are taken: the newline that ends it stays unread.
  harness::check(in.at == want.text.size(), "the key read took other bytes than its text", input);
}

void creation(const std::uint8_t *data, std::size_t size, const std::string &input) {
  oskel::console_input in = over(data, size);
  oskel::credentials cred{};
  const int result = oskel::creation_dialogue(in, cred);
  const model::creation want = model::creation_dialogue(input);
  harness::check(result == (want.ok ? 0 : 1), "the creation dialogue's result differs from the model", input);
  if (want.ok) {
    harness::check(std::strcmp(cred.login, want.login.c_str()) == 0, "the login differs from the model", cred.login);
    harness::check(std::strcmp(cred.password, want.password.c_str()) == 0, "the password differs from the model", cred.password);
  }
}

void reading(const std::uint8_t *data, std::size_t size, const std::string &input) {
  oskel::console_input in = over(data, size);
  oskel::credentials cred{};
  oskel::reading_dialogue(in, cred);
  const model::reading want = model::reading_dialogue(input);
  harness::check(same_bytes(cred.login, want.login), "the login line differs from the model", cred.login);
  harness::check(same_bytes(cred.password, want.password), "the password line differs from the model", cred.password);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The prompts and error lines are not what this target checks.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) harness::fail("cannot silence standard output");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0] % 3;
  ++data;
  --size;
  const std::string input(reinterpret_cast<const char *>(data), size);
  if (pick == 0) key_text(data, size, input);
  if (pick == 1) creation(data, size, input);
  if (pick == 2) reading(data, size, input);
  return 0;
}

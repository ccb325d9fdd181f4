// The user-file header read from memory, held against the model's literal
// reading: both lines as read, the checksum byte, the size and whether it
// is a number, and where the ciphertext starts.
#include <cstdint>
#include <cstring>
#include <string>

#include "harness.h"
#include "model.h"
#include "userfile/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  oskel::user_header h;
  std::memset(&h, 0x5A, sizeof h);
  const std::size_t took = oskel::read_header_bytes(data, size, h);
  const model::header want = model::read_header(bytes);

  // A line may hold a zero byte: compare every byte read (at most 32), and
  // the terminator after them.
  auto line = [](const char *l, const std::string &want_line) {
    return std::memcmp(l, want_line.data(), want_line.size()) == 0 && l[want_line.size()] == '\0';
  };
  harness::check(line(h.login, want.login), "login line differs from the model", h.login);
  harness::check(line(h.password, want.password), "password line differs from the model", h.password);
  harness::check(h.checksum == want.checksum, "checksum byte differs from the model");
  harness::check(h.has_number == want.number, "number or not differs from the model", bytes);
  harness::check(h.size == want.size, "size differs from the model", bytes);
  // After a size line that is no number nothing more is read.
  harness::check(!want.number || took == want.end, "the ciphertext starts elsewhere than in the model", bytes);
  return 0;
}

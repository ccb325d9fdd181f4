// The user-file header read from memory. Written headers (any login and
// password a command can write, any checksum byte and size, any ciphertext
// after them) read back as written; any bytes at all read into fields of
// their bounds, and the header takes exactly the bytes it reports, so the
// same fields come from those bytes alone, whatever followed them.
#include <cstdint>
#include <cstring>
#include <string>

#include "draw.h"
#include "harness.h"
#include "userfile/format.h"

namespace {

using harness::check;

oskel::user_header read(const std::string &bytes, std::size_t &took) {
  oskel::user_header h;
  std::memset(&h, 0x5A, sizeof h);  // every field must be set by the read
  took = oskel::read_header_bytes(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), h);
  return h;
}

// A login or password as the commands hold it: at most 31 bytes, no
// newline, ending at its first zero.
std::string credential(harness::reader &in) {
  std::string s = in.take(in.byte() % 32);
  for (char &c : s)
    if (c == '\n') c = 'n';
  return s.substr(0, std::strlen(s.c_str()));
}

void written(harness::reader &in) {
  const std::string login = credential(in), password = credential(in);
  const std::uint8_t checksum = in.byte();
  const std::uint64_t size = draw::scaled(in);
  char out[oskel::header_max];
  const std::size_t len = oskel::format_header(login.c_str(), password.c_str(), checksum, size, out);
  check(len <= oskel::header_max, "the header is longer than header_max");
  const std::string bytes = std::string(out, len) + in.rest();

  std::size_t took;
  const oskel::user_header h = read(bytes, took);
  check(h.login == login + "\n", "login read back differs", h.login);
  check(h.password == password + "\n", "password read back differs", h.password);
  check(h.checksum == checksum, "checksum read back differs");
  check(h.has_number && h.size == size, "size read back differs");
  check(took == len, "the header took other bytes than were written", bytes.substr(0, len));
}

void any(const std::string &bytes) {
  std::size_t took;
  const oskel::user_header h = read(bytes, took);
  check(took <= bytes.size(), "the header took more bytes than there are");
  for (const char *line : {h.login, h.password}) {
    const std::size_t len = strnlen(line, sizeof h.login);
    check(len <= 32, "a line holds more than 32 bytes", line);
    const char *newline = static_cast<const char *>(std::memchr(line, '\n', len));
    check(newline == nullptr || newline == line + len - 1, "a line goes on past its newline", line);
  }

  std::size_t again;
  const oskel::user_header cut = read(bytes.substr(0, took), again);
  check(again == took, "the header's own bytes take a different length", bytes.substr(0, took));
  check(std::strcmp(cut.login, h.login) == 0 && std::strcmp(cut.password, h.password) == 0 &&
            cut.checksum == h.checksum && cut.size == h.size && cut.has_number == h.has_number,
        "the header's own bytes read differently", bytes.substr(0, took));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  harness::reader in{data, size};
  if (in.byte() & 1) {
    written(in);
  } else {
    any(in.rest());
  }
  return 0;
}

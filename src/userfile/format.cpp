#include "userfile/format.h"

#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "sysio/io.h"

namespace oskel {

std::size_t format_header(const char *login, const char *password, std::uint8_t checksum,
                          std::uint64_t size, char *out) {
  std::size_t n = 0;
  for (const char *line : {login, password}) {
    std::size_t len = std::strlen(line);
    std::memcpy(out + n, line, len);
    n += len;
    out[n++] = '\n';
  }
  out[n++] = static_cast<char>(checksum);
  // The size as "%lu\n": decimal, no sign, no leading zeros.
  char digits[20];
  std::size_t d = 0;
  do {
    digits[d++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  while (d > 0) out[n++] = digits[--d];
  out[n++] = '\n';
  return n;
}

std::size_t header_base(const char *login, const char *password) {
  // The two lines, the checksum byte and the size's newline.
  return std::strlen(login) + 1 + std::strlen(password) + 1 + 1 + 1;
}

int reader_getc(user_reader &r) {
  if (r.pos == r.len) {
    if (r.eof || r.error) return -1;
    long long got = read_full(r.fd, r.buf, r.cap);
    if (got < 0) {
      r.error = true;
      return -1;
    }
    if (got == 0) {
      r.eof = true;
      return -1;
    }
    r.pos = 0;
    r.len = static_cast<std::size_t>(got);
  }
  return r.buf[r.pos++];
}

namespace {

// A line of at most credential_max + 1 bytes, newline included; the rest of
// a longer line is left for the next read.
void read_line(user_reader &r, char *line) {
  std::size_t n = 0;
  while (n < credential_max + 1) {
    int c = reader_getc(r);
    if (c < 0) break;
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[n] = '\0';
}

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Skips white space and parses an unsigned decimal number, then consumes one
// newline if it follows. The end of the file before any digit leaves the
// size 0 and is no format error; a sign, any other byte, or a number beyond
// 64 bits is.
void read_size(user_reader &r, user_header &h) {
  h.size = 0;
  h.has_number = true;
  int c;
  do c = reader_getc(r);
  while (is_space(c));
  if (c < 0) return;
  if (c < '0' || c > '9') {
    h.has_number = false;
    return;
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (; c >= '0' && c <= '9'; c = reader_getc(r)) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  // Give back the byte after the digits unless it is the one newline to consume.
  if (c >= 0 && c != '\n') --r.pos;
  h.size = value;
  if (overflow) h.has_number = false;
}

}  // namespace

int read_header(user_reader &r, user_header &h) {
  read_line(r, h.login);
  read_line(r, h.password);
  int c = reader_getc(r);
  h.checksum = c < 0 ? 0xFF : static_cast<std::uint8_t>(c);
  read_size(r, h);
  return r.error ? 1 : 0;
}

std::size_t read_header_bytes(const std::uint8_t *data, std::size_t n, user_header &h) {
  // A reader already at the end of its file never reads into its buffer: it
  // only hands out the bytes the buffer holds, so it may look at `data` as
  // they are.
  user_reader r{-1, const_cast<std::uint8_t *>(data), n, 0, n, true};
  (void)read_header(r, h);
  return r.pos;
}

void strip_newline(char *text) {
  std::size_t len = std::strlen(text);
  if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
}

bool same_text(const char *a, const char *b, std::size_t n) {
  // Bytes after a terminator do not belong to the text.
  unsigned char diff = 0;
  bool a_ended = false, b_ended = false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = a_ended ? 0 : static_cast<unsigned char>(a[i]);
    unsigned char y = b_ended ? 0 : static_cast<unsigned char>(b[i]);
    a_ended = a_ended || x == 0;
    b_ended = b_ended || y == 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace oskel

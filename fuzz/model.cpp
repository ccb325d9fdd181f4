/*
 * Computes key tables, ciphertext, checksums, user files and dialogue answers with plain loops
 * over one byte at a time. Encryption, decryption and the skip to an offset share one step,
 * advance, which turns the table after each byte and depends on the table alone. user_file joins
 * the parts of a file; read_header takes them apart again, and decrypt_user_file judges the
 * result. Tables are passed by value or const reference, so a caller's table stays as it was, and
 * nothing is kept between calls.
 */
#include "model.h"

#include <algorithm>
#include <cstring>

namespace model {

namespace {

std::string c_string(const std::string &s) { return s.substr(0, std::strlen(s.c_str())); }

// Reads the byte as signed and drops the sign: 0xFF gives 1 and 0x80 gives 128. The result is an
// int because 128 does not fit a signed byte.
int rotation(std::uint8_t k0) {
  int s = static_cast<std::int8_t>(k0);
  return s < 0 ? -s : s;
}

// Rotates the table right by |K[0]|: the last `count` bytes move to the front.
void advance(table &k) {
  const int count = rotation(k[0]);
  // A zero first byte leaves the table as it is, so it stays fixed for all later steps too.
  if (count == 0) return;
  table moved;
  std::memcpy(moved.data(), k.data() + k.size() - count, static_cast<std::size_t>(count));
  std::memcpy(moved.data() + count, k.data(), k.size() - static_cast<std::size_t>(count));
  k = moved;
}

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

table key_table(const std::string &text) {
  std::string t = c_string(text);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    sum += i * static_cast<unsigned char>(t[i]);
    // Restarts the sum at 32 close to the 64-bit limit.
    if (sum >= 0xFFFFFFFFFFFFFFF8ull) sum = 32;
  }
  // Position 0 adds nothing to the sum, so empty and one-character texts both arrive here with 0
  // and start from 1.
  std::uint64_t next = sum == 0 ? 1 : sum;
  table k{};
  std::size_t n = 0;
  // Ends with each byte value placed once, since the generator's low 24 bits run through all their
  // values. Starting from 1, the first draw is 1103527590; shifted right by 16 it is 16838, and
  // less 128 its low byte is 70.
  while (n < k.size()) {
    next = next * 1103515245u + 12345u;
    auto candidate = static_cast<std::uint8_t>((next >> 16) - 128);
    // Searches just the filled part. The unfilled places hold zeros, so a search of the whole
    // table would reject 0 forever and the loop would not end.
    if (std::find(k.begin(), k.begin() + static_cast<long>(n), candidate) == k.begin() + static_cast<long>(n))
      k[n++] = candidate;
  }
  return k;
}

// Polynomial 0x31, high bit first, with no final inversion. A result can therefore be passed as
// the start for the bytes that follow.
std::uint8_t crc8(const std::string &data, std::uint8_t start) {
  unsigned reg = start;
  for (unsigned char b : data) {
    reg ^= b;
    for (int i = 0; i < 8; ++i) reg = (reg & 0x80) ? ((reg << 1) ^ 0x31) & 0xFF : (reg << 1) & 0xFF;
  }
  return static_cast<std::uint8_t>(reg);
}

std::string encrypt(table k, const std::string &plain) {
  std::string out;
  for (unsigned char p : plain) {
    out += static_cast<char>(k[p]);
    advance(k);
  }
  return out;
}

std::string decrypt(table k, const std::string &cipher) {
  std::string out;
  for (unsigned char c : cipher) {
    // Finds the lowest position when a value occurs more than once, and gives 0xFF when it is
    // absent, as can happen with a table that is no permutation.
    const void *at = std::memchr(k.data(), c, k.size());
    out += static_cast<char>(at == nullptr ? 0xFF : static_cast<const std::uint8_t *>(at) - k.data());
    advance(k);
  }
  return out;
}

void encrypt_and_decrypt(table k, const std::string &in, std::string &encrypted, std::string &decrypted) {
  encrypted.resize(in.size());
  decrypted.resize(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    encrypted[i] = static_cast<char>(k[b]);
    const void *at = std::memchr(k.data(), b, k.size());
    decrypted[i] = static_cast<char>(at == nullptr ? 0xFF : static_cast<const std::uint8_t *>(at) - k.data());
    advance(k);
  }
}

table advanced(table k, std::uint64_t steps) {
  // first[o]: the step at which the table stood rotated by o from the start.
  std::array<std::int64_t, 256> first;
  // -1 marks a rotation not yet met, which is why the steps are stored signed.
  first.fill(-1);
  unsigned o = 0;
  for (std::uint64_t t = 0; t < steps; ++t) {
    if (first[o] >= 0) {
      // There are 256 rotations at most, so a repeat comes by step 256. If the table alternates
      // between two rotations and steps is 7, the repeat shows at t = 2 with period 2, and (7 - 2)
      // % 2 leaves one step to do.
      std::uint64_t period = t - static_cast<std::uint64_t>(first[o]);
      for (std::uint64_t left = (steps - t) % period; left > 0; --left) advance(k);
      return k;
    }
    first[o] = static_cast<std::int64_t>(t);
    // Must come before advance, which replaces K[0].
    o = (o + static_cast<unsigned>(rotation(k[0]))) & 0xFF;
    advance(k);
  }
  return k;
}

std::string host_text(const std::string &text) { return c_string(text).substr(0, 31); }

std::string user_file(const table &k, const std::string &login, const std::string &password,
                      const std::string &plain) {
  // The checksum covers the plaintext, not the ciphertext. It is a raw byte that may equal a
  // newline or a digit, so a reader has to take it by position.
  return c_string(login) + "\n" + c_string(password) + "\n" + static_cast<char>(crc8(plain)) +
         std::to_string(plain.size()) + "\n" + encrypt(k, plain);
}

std::string error_line(const char *message) {
  return std::string("\033[1moskel-cryptor: \033[91m") + message + "\033[0m\n";
}

// "pw\n\n" becomes "pw\n": one newline goes, no more.
std::string strip_newline(const std::string &text) {
  std::string t = c_string(text);
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

header read_header(const std::string &user) {
  header h;
  std::size_t pos = 0;
  auto line = [&] {
    std::size_t start = pos;
    while (pos < user.size() && pos - start < 32) {
      if (user[pos++] == '\n') break;
    }
    return user.substr(start, pos - start);
  };
  h.login = line();
  h.password = line();
  if (pos < user.size()) h.checksum = static_cast<std::uint8_t>(user[pos++]);

  while (pos < user.size() && is_space(static_cast<unsigned char>(user[pos]))) ++pos;
  // If the file ends here, the size stays 0 and still counts as a number.
  if (pos < user.size()) {
    if (user[pos] < '0' || user[pos] > '9') {
      h.number = false;
    } else {
      // Digits beyond what 64 bits hold make the line no number.
      while (pos < user.size() && user[pos] >= '0' && user[pos] <= '9') {
        auto digit = static_cast<std::uint64_t>(user[pos++] - '0');
        // Tests before multiplying: at 1844674407370955161 a further digit 5 still fits and a 6
        // does not. After an overflow the digits are still consumed and the size wraps.
        if (h.size > (UINT64_MAX - digit) / 10) h.number = false;
        h.size = h.size * 10 + digit;
      }
      if (pos < user.size() && user[pos] == '\n') ++pos;
    }
  }
  h.end = pos;
  return h;
}

decryption decrypt_user_file(const table &k, const std::string &user, const std::string &login,
                             const std::string &password) {
  const header h = read_header(user);
  decryption d;
  // The format is judged before the credentials, so a bad size line hides a wrong login.
  if (!h.number) {
    d.message = error_line(wrong_format);
    return d;
  }
  // One trailing newline goes from the obtained texts as well as the stored ones.
  if (strip_newline(h.login) != strip_newline(login) ||
      strip_newline(h.password) != strip_newline(password)) {
    d.message = error_line(wrong_owner);
    return d;
  }
  std::string cipher = user.substr(h.end);
  // Set before the verification, so a failed check still hands over the decrypted bytes.
  d.writes = true;
  d.output = decrypt(k, cipher);
  if (crc8(d.output) != h.checksum || cipher.size() != h.size) {
    d.message = error_line(verification);
    return d;
  }
  d.result = 0;
  return d;
}

creation creation_dialogue(const std::string &input) {
  std::size_t pos = 0;
  // Returns the byte as unsigned, so 0xFF stays distinct from the -1 that marks the end.
  auto getc = [&]() -> int { return pos < input.size() ? static_cast<unsigned char>(input[pos++]) : -1; };
  // An entry: stops at the end, at a newline, or at the character after 31
  // stored ones, which is dropped.
  auto entry = [&](char (&dst)[33]) {
    std::size_t n = 0;
    for (;;) {
      int c = getc();
      if (c < 0 || n == 31 || c == '\n') break;
      dst[n++] = static_cast<char>(c);
    }
  };
  char login[33] = {}, password[33] = {};
  entry(login);
  entry(password);
  creation r;
  std::size_t n = 0;
  bool same = true;
  for (;;) {
    int c = getc();
    if (c < 0 || n == 31 || c == '\n') break;
    if (static_cast<unsigned char>(c) != static_cast<unsigned char>(password[n])) {
      same = false;
      break;
    }
    ++n;
  }
  // The length test catches a repeat that stops early: "p" against "pw" matches as far as it goes,
  // but n is 1 and not 2.
  r.ok = same && n == std::strlen(password);
  if (r.ok) {
    r.login = login;
    r.password = password;
  }
  return r;
}

reading reading_dialogue(const std::string &input) {
  std::size_t pos = 0;
  auto line = [&] {
    std::size_t start = pos;
    while (pos < input.size() && pos - start < 32) {
      if (input[pos++] == '\n') break;
    }
    return input.substr(start, pos - start);
  };
  reading r;
  r.login = line();
  r.password = line();
  return r;
}

key_entry console_key(const std::string &input) {
  key_entry e;
  std::size_t n = 0;
  while (n < input.size() && n < 32 && input[n] != '\n') ++n;
  e.text = input.substr(0, n);
  // Tells a bare newline from input that has ended; the text is empty in both cases.
  e.empty_line = n == 0 && !input.empty() && input[0] == '\n';
  return e;
}

}  // namespace model

// An independent model of what the commands must do, written straight from
// the algorithms with nothing taken from the library: the key table from a
// text, the literal rolling substitution, the checksum, the user file as it
// is written and as it is read and judged. The fuzz targets hold the
// library's results against it.
#ifndef OSKEL_FUZZ_MODEL_H
#define OSKEL_FUZZ_MODEL_H

#include <array>
#include <cstdint>
#include <string>

namespace model {

using table = std::array<std::uint8_t, 256>;

// The key table of a key text (a C string: it ends at its first zero byte).
table key_table(const std::string &text);

std::uint8_t crc8(const std::string &data, std::uint8_t reg = 0xFF);

// The literal steps: substitute (or search for the lowest position) and
// rotate the table right by |K[0]| after every byte.
std::string encrypt(table k, const std::string &plain);
std::string decrypt(table k, const std::string &cipher);
// Both steps over the same bytes from one table, in one pass.
void encrypt_and_decrypt(table k, const std::string &in, std::string &encrypted, std::string &decrypted);

// The table after `steps` literal steps. The rotation depends on the table
// alone, so once the table comes back to a rotation it had before, every
// later step repeats: the steps are cut by that cycle.
table advanced(table k, std::uint64_t steps);

// A login or password as a C string of at most 31 bytes, as the commands
// copy a host's text.
std::string host_text(const std::string &text);

// The user file the encryption command writes.
std::string user_file(const table &k, const std::string &login, const std::string &password,
                      const std::string &plain);

// The one error line of a message.
std::string error_line(const char *message);

inline constexpr char file_read[] = "File read error!";
inline constexpr char repeat[] = "The password was repeated incorrectly!";
inline constexpr char wrong_format[] = "The file is in the wrong format!";
inline constexpr char wrong_owner[] = "The password or login is incorrect!";
inline constexpr char verification[] = "Verification error! Request the data again.";
inline constexpr char key_read[] = "Key read error!";

// The header of a user file as the decryption command reads it: the two
// lines as read (newline included, at most 32 bytes each), the checksum
// byte, the size line, and where the ciphertext starts.
struct header {
  std::string login, password;
  std::uint8_t checksum = 0xFF;
  std::uint64_t size = 0;
  bool number = true;  // false: the size line does not begin with a number
  std::size_t end = 0;
};
header read_header(const std::string &user);

// What the decryption command gives for a user file, a table and the
// credentials it obtains (already without their newline).
struct decryption {
  int result = 1;
  std::string message;  // the error line, or empty
  // The output receives `output`: on success, and after a verification
  // error where the output did not exist (an existing one keeps its bytes).
  bool writes = false;
  std::string output;
};
decryption decrypt_user_file(const table &k, const std::string &user, const std::string &login,
                             const std::string &password);

// Removes one trailing newline of a C string (the text ends at its first zero).
std::string strip_newline(const std::string &text);

// The console dialogues on a given standard input.
struct creation {
  bool ok = false;
  std::string login, password;  // as C strings
};
creation creation_dialogue(const std::string &input);

struct reading {
  std::string login, password;  // the lines as read, newline included
};
reading reading_dialogue(const std::string &input);

// The signature key text read from the console: up to 32 bytes before a
// newline; `empty_line` when a newline comes first.
struct key_entry {
  std::string text;
  bool empty_line = false;
};
key_entry console_key(const std::string &input);

}  // namespace model

#endif

// The signature file read from memory: the key table is its first 256
// bytes whatever they are, fewer is a failure, what follows is ignored.
// The table's judgement as a permutation, the search for a byte and the
// one-position rotation are held against plain readings of the same rules
// (the literal steps built on them are checked by the kernels target).
#include <algorithm>
#include <cstdint>
#include <string>

#include "draw.h"
#include "harness.h"
#include "model.h"
#include "cipher/cipher.h"
#include "keygen/keygen.h"
#include "userfile/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using harness::check;
  oskel::key_table table;
  table.fill(0x5A);
  const oskel::key_table before = table;
  const int result = oskel::key_table_from(data, size, table);
  check(result == (size < table.size() ? 1 : 0), "result differs for the file's length");

  // The search and the rotation take any buffer and length.
  const std::string bytes(reinterpret_cast<const char *>(data), std::min<std::size_t>(size, 300));
  if (!bytes.empty()) {
    const auto c = static_cast<unsigned char>(bytes.back());
    const std::size_t at = bytes.find(static_cast<char>(c));
    check(__find_arr_index(c, reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size())) ==
              static_cast<int>(at),
          "the search finds another position");
    check(__find_arr_index(c, reinterpret_cast<const unsigned char *>(bytes.data()), 0) == -1,
          "the search finds something in no bytes");
    std::string rotated = bytes;
    __refresh_data(reinterpret_cast<unsigned char *>(rotated.data()), static_cast<int>(rotated.size()), 1);
    std::string want = bytes;
    std::rotate(want.begin(), want.end() - 1, want.end());
    check(rotated == want, "one rotation moves the bytes otherwise");
  }

  if (result != 0) {
    check(table == before, "a failed read changed the table");
    return 0;
  }
  check(std::equal(table.begin(), table.end(), data), "the table is not the file's first 256 bytes");
  model::table k;
  std::copy(table.begin(), table.end(), k.begin());
  check(oskel::is_permutation(table) == draw::is_permutation(k), "judged a permutation otherwise");
  return 0;
}

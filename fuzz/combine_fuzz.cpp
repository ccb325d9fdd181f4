// The checksum: every form this processor runs against the literal bit
// steps over any run and alignment; pieces checksummed apart from a zero
// register and joined by crc8_combine against the checksum of the joined
// bytes; crc8_shift against that many zero bytes, and over lengths too long
// to pass, against itself split in two.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "draw.h"
#include "harness.h"
#include "model.h"
#include "cipher/cipher.h"
#include "cipher/dispatch.h"

namespace {

using harness::check;

std::vector<oskel::crc8_path> paths() {
  std::vector<oskel::crc8_path> p;
  for (auto path : {oskel::crc8_path::portable, oskel::crc8_path::pclmul, oskel::crc8_path::vpclmul})
    if (oskel::crc8_path_available(path)) p.push_back(path);
  return p;
}
const std::vector<oskel::crc8_path> available = paths();

std::uint8_t update(std::uint8_t reg, const std::string &s) {
  return oskel::crc8_update(reg, reinterpret_cast<const std::uint8_t *>(s.data()), s.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  harness::reader in{data, size};
  const std::uint8_t start = in.byte();
  const std::size_t shift = in.byte() % 64;
  const std::uint64_t zeros = draw::scaled(in) % 5000;
  const std::uint64_t far_a = draw::u64(in) >> 1, far_b = draw::u64(in) >> 1;
  std::size_t cuts[4];
  for (std::size_t &c : cuts) c = draw::u16(in);
  const std::string text = in.rest();
  for (std::size_t &c : cuts) c %= text.size() + 1;
  std::sort(std::begin(cuts), std::end(cuts));

  const std::uint8_t want = model::crc8(text, start);
  std::vector<std::uint8_t> mem(text.size() + 64);
  std::memcpy(mem.data() + shift, text.data(), text.size());
  for (oskel::crc8_path path : available) {
    (void)oskel::crc8_force_path(path);
    check(oskel::crc8_update(start, mem.data() + shift, text.size()) == want, "checksum differs", oskel::crc8_path_name(path));

    // Pieces in any order, joined in stream order.
    std::uint8_t piece_crc[5];
    std::size_t from[5], len[5];
    std::size_t f = 0;
    for (int i = 0; i < 5; ++i) {
      const std::size_t to = i < 4 ? cuts[i] : text.size();
      from[i] = f;
      len[i] = to - f;
      f = to;
    }
    for (int i = 4; i >= 0; --i) piece_crc[i] = update(0, text.substr(from[i], len[i]));
    std::uint8_t reg = start;
    for (int i = 0; i < 5; ++i) reg = oskel::crc8_combine(reg, piece_crc[i], len[i]);
    check(reg == want, "joined checksum differs", oskel::crc8_path_name(path));
    // Two checksums of zero registers join into that of both.
    const std::uint8_t ab = oskel::crc8_combine(update(0, text.substr(0, cuts[1])), update(0, text.substr(cuts[1])),
                                                text.size() - cuts[1]);
    check(ab == update(0, text), "joined zero-register checksums differ", oskel::crc8_path_name(path));
  }
  (void)oskel::crc8_force_path(oskel::crc8_path::best);

  check(oskel::crc8_shift(start, zeros) == model::crc8(std::string(zeros, '\0'), start), "shift differs from zero bytes");
  check(oskel::crc8_shift(start, far_a + far_b) == oskel::crc8_shift(oskel::crc8_shift(start, far_a), far_b),
        "a long shift differs from its two halves");
  return 0;
}

// The checksum: known answers and every implementation against a bitwise one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cipher/dispatch.h"
#include "cipher/cipher.h"
#include "tables.h"

namespace {

using namespace cipher_test;
using oskel::crc8_path;

// The checksum exactly as defined, one bit at a time.
std::uint8_t crc8_bitwise(std::uint8_t reg, const std::uint8_t *data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    reg ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x80) ? static_cast<std::uint8_t>((reg << 1) ^ 0x31) : static_cast<std::uint8_t>(reg << 1);
  }
  return reg;
}

std::vector<crc8_path> available_paths() {
  std::vector<crc8_path> paths;
  for (crc8_path p : {crc8_path::portable, crc8_path::pclmul, crc8_path::vpclmul, crc8_path::best})
    if (oskel::crc8_path_available(p)) paths.push_back(p);
  return paths;
}

class Crc8 : public testing::Test {
 protected:
  void TearDown() override { oskel::crc8_force_path(crc8_path::best); }
};

TEST_F(Crc8, KnownAnswersOnEveryPath) {
  struct Case {
    std::string data;
    std::uint8_t crc;
  };
  std::string bytes256;
  for (int i = 0; i < 256; ++i) bytes256 += static_cast<char>(i);
  const std::vector<Case> cases = {
      {"123456789", 0xF7},
      {"", 0xFF},
      {std::string(1, '\0'), 0xAC},
      {"a", 0x26},
      {std::string(1000, '\xAA'), 0x42},
      {bytes256 + bytes256 + bytes256 + bytes256, 0x1B},
      {"The quick brown fox jumps over the lazy dog", 0x86},
  };
  for (crc8_path path : available_paths()) {
    SCOPED_TRACE(oskel::crc8_path_name(path));
    ASSERT_EQ(oskel::crc8_force_path(path), 0);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.data.size());
      EXPECT_EQ(oskel::crc8_update(oskel::crc8_init,
                                   reinterpret_cast<const std::uint8_t *>(c.data.data()), c.data.size()),
                c.crc);
    }
  }
}

TEST_F(Crc8, NoBytesLeaveTheRegisterAlone) {
  for (crc8_path path : available_paths()) {
    ASSERT_EQ(oskel::crc8_force_path(path), 0);
    EXPECT_EQ(oskel::crc8_update(oskel::crc8_init, nullptr, 0), 0xFF);
    EXPECT_EQ(oskel::crc8_update(0x3C, nullptr, 0), 0x3C);
  }
}

TEST_F(Crc8, EveryPathMatchesTheBitwiseFormOnRandomData) {
  std::mt19937 rng(21);
  // Lengths around the block and round sizes of the folding form, and large ones.
  std::vector<std::size_t> lengths = {1, 7, 8, 9, 15, 16, 17, 31, 33, 127, 128, 129, 255, 256, 257,
                                      383, 511, 512, 513, 1000, 4095, 4097, 65536 + 77};
  for (int i = 0; i < 40; ++i) lengths.push_back(draw(rng, 20000));
  const std::vector<std::uint8_t> data = random_bytes(rng, 70000 + 16);

  for (crc8_path path : available_paths()) {
    SCOPED_TRACE(oskel::crc8_path_name(path));
    ASSERT_EQ(oskel::crc8_force_path(path), 0);
    for (std::size_t n : lengths) {
      // Start at any alignment and from any register.
      const std::size_t start = draw(rng, 16);
      const auto reg = static_cast<std::uint8_t>(rng());
      SCOPED_TRACE(testing::Message() << "n=" << n << " start=" << start << " reg=" << int(reg));
      ASSERT_EQ(oskel::crc8_update(reg, data.data() + start, n), crc8_bitwise(reg, data.data() + start, n));
    }
  }
}

TEST_F(Crc8, SuccessiveCallsContinueTheRegister) {
  std::mt19937 rng(22);
  const std::vector<std::uint8_t> data = random_bytes(rng, 50000);
  const std::uint8_t whole = crc8_bitwise(oskel::crc8_init, data.data(), data.size());
  for (crc8_path path : available_paths()) {
    SCOPED_TRACE(oskel::crc8_path_name(path));
    ASSERT_EQ(oskel::crc8_force_path(path), 0);
    for (int round = 0; round < 5; ++round) {
      std::uint8_t reg = oskel::crc8_init;
      std::size_t done = 0;
      while (done < data.size()) {
        std::size_t piece = std::min<std::size_t>(data.size() - done, draw(rng, round % 2 ? 40 : 3000));
        reg = oskel::crc8_update(reg, data.data() + done, piece);
        done += piece;
      }
      EXPECT_EQ(reg, whole);
    }
  }
}

}  // namespace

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
  // The register is only eight bits wide, so a whole data byte is folded in at once and then
  // shifted out highest bit first, with 0x31 mixed in whenever a set bit leaves the top. A single
  // zero byte from 0xFF runs 0xCF, 0xAF, 0x6F, 0xDE, 0x8D, 0x2B, 0x56, 0xAC, which is the known
  // answer listed below for that input.
  for (std::size_t i = 0; i < n; ++i) {
    reg ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x80) ? static_cast<std::uint8_t>((reg << 1) ^ 0x31) : static_cast<std::uint8_t>(reg << 1);
  }
  return reg;
}

// Paths the library reports as unavailable are left out here, so the tests can treat a failing
// crc8_force_path as an error and not as a reason to skip.
std::vector<crc8_path> available_paths() {
  std::vector<crc8_path> paths;
  for (crc8_path p : {crc8_path::portable, crc8_path::pclmul, crc8_path::vpclmul, crc8_path::best})
    if (oskel::crc8_path_available(p)) paths.push_back(p);
  return paths;
}

class Crc8 : public testing::Test {
 protected:
  // A forced path stays in force for later crc8_update calls, so it has to be undone after each
  // test. Doing it here also covers a test body that an ASSERT leaves early.
  void TearDown() override { oskel::crc8_force_path(crc8_path::best); }
};

TEST_F(Crc8, KnownAnswersOnEveryPath) {
  struct Case {
    std::string data;
    std::uint8_t crc;
  };
  std::string bytes256;
  // Holds each byte value once, in rising order; the case that uses it joins four copies into 1024
  // bytes.
  for (int i = 0; i < 256; ++i) bytes256 += static_cast<char>(i);
  const std::vector<Case> cases = {
      {.data = "123456789", .crc = 0xF7},
      {.data = "", .crc = 0xFF},
      {.data = std::string(1, '\0'), .crc = 0xAC},
      {.data = "a", .crc = 0x26},
      {.data = std::string(1000, '\xAA'), .crc = 0x42},
      {.data = bytes256 + bytes256 + bytes256 + bytes256, .crc = 0x1B},
      {.data = "The quick brown fox jumps over the lazy dog", .crc = 0x86},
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

// With a length of zero the pointer may be null. The second register value, 0x3C, rules out an
// implementation that simply returns the initial 0xFF.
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
  // The longest length is 65613, so the buffer still has room for it behind the largest starting
  // offset.
  const std::vector<std::uint8_t> data = random_bytes(rng, 70000 + 16);

  for (crc8_path path : available_paths()) {
    SCOPED_TRACE(oskel::crc8_path_name(path));
    ASSERT_EQ(oskel::crc8_force_path(path), 0);
    for (std::size_t n : lengths) {
      // Start at any alignment and from any register.
      const std::size_t start = draw(rng, 16);
      // The generator runs on from path to path, so paths see different offsets and registers;
      // each result is therefore held against the bitwise form, not against another path's result.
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
        // Odd rounds cut the data into pieces of at most 40 bytes, even rounds into pieces of up
        // to 3000. The minimum trims the last piece to what is left.
        std::size_t piece = std::min<std::size_t>(data.size() - done, draw(rng, round % 2 ? 40 : 3000));
        reg = oskel::crc8_update(reg, data.data() + done, piece);
        done += piece;
      }
      EXPECT_EQ(reg, whole);
    }
  }
}

TEST_F(Crc8, PiecesTakenApartJoinIntoTheWholeChecksum) {
  // Pieces checksummed from a zero register, in any order, joined in stream
  // order; lengths around the folding forms' block and round sizes.
  std::mt19937 rng(23);
  const std::vector<std::uint8_t> data = random_bytes(rng, 40000);
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 128, 255, 256, 257, 4096, 9999};
  for (crc8_path path : available_paths()) {
    SCOPED_TRACE(oskel::crc8_path_name(path));
    ASSERT_EQ(oskel::crc8_force_path(path), 0);
    for (int round = 0; round < 4; ++round) {
      const auto start = static_cast<std::uint8_t>(rng());
      std::uint8_t reg = start;
      for (std::size_t done = 0; done < data.size();) {
        std::size_t n = std::min(data.size() - done, sizes[draw(rng, std::size(sizes))]);
        // The update is linear over XOR, so a piece can be checksummed from zero without knowing
        // what precedes it; the combining step needs the piece's length to carry the earlier
        // register past it. A piece of zero bytes must leave the register as it was.
        reg = oskel::crc8_combine(reg, oskel::crc8_update(0, data.data() + done, n), n);
        done += n;
      }
      EXPECT_EQ(reg, crc8_bitwise(start, data.data(), data.size()));
    }
  }
}

// Register 0x01 moved by one byte shifts up to 0x80 in seven steps and becomes 0x31 on the eighth,
// while a zero register stays zero at any distance.
TEST(Crc8Shift, EqualsFeedingZeroBytes) {
  const std::vector<std::uint8_t> zeros(70000, 0);
  for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 255u, 256u, 1000u, 65535u, 65536u, 69999u})
    for (int reg : {0x00, 0x01, 0x80, 0xFF, 0x5A}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " reg=" << reg);
      EXPECT_EQ(oskel::crc8_shift(static_cast<std::uint8_t>(reg), n),
                crc8_bitwise(static_cast<std::uint8_t>(reg), zeros.data(), n));
    }
  // Far offsets: moving by a and then by b is moving by a + b.
  std::mt19937_64 rng(24);
  for (int i = 0; i < 50; ++i) {
    // Dropping two bits keeps each distance below 2^62, so their sum cannot wrap around 64 bits.
    const std::uint64_t a = rng() >> 2, b = rng() >> 2;
    const auto reg = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(oskel::crc8_shift(oskel::crc8_shift(reg, a), b), oskel::crc8_shift(reg, a + b));
  }
}

}  // namespace

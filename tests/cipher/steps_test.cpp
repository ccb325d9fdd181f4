// The literal rotation, search and substitution steps.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "cipher/cipher.h"
#include "tables.h"

namespace {

using namespace cipher_test;

// 0x80 read as signed is -128, whose magnitude of 128 no longer fits a signed byte, so the count
// has to be held unsigned. 0xFD is -3 and gives 3.
TEST(RotationCount, IsTheMagnitudeOfTheFirstByteAsSigned) {
  struct Case {
    std::uint8_t k0, count;
  };
  for (Case c : {Case{.k0 = 0x80, .count = 128},
                 Case{.k0 = 0xFF, .count = 1},
                 Case{.k0 = 0x7F, .count = 127},
                 Case{.k0 = 0x00, .count = 0},
                 Case{.k0 = 0x01, .count = 1},
                 Case{.k0 = 0x81, .count = 127},
                 Case{.k0 = 0xFD, .count = 3}}) {
    SCOPED_TRACE(static_cast<int>(c.k0));
    EXPECT_EQ(oskel::rotation_count(c.k0), c.count);
  }
}

TEST(RefreshDt, RotatesTheFirstNBytesRightByOne) {
  std::array<unsigned char, 2> two{0x11, 0x22};
  __refresh_dt(two.data(), 2);
  EXPECT_EQ(two, (std::array<unsigned char, 2>{0x22, 0x11}));

  // Only the first five bytes take part: the 5 wraps to the front, and 6 and 7 beyond the length
  // must stay put.
  std::array<unsigned char, 7> buf{1, 2, 3, 4, 5, 6, 7};
  __refresh_dt(buf.data(), 5);
  EXPECT_EQ(buf, (std::array<unsigned char, 7>{5, 1, 2, 3, 4, 6, 7}));
}

TEST(RefreshData, RepeatsTheRotation) {
  std::array<unsigned char, 5> buf{1, 2, 3, 4, 5};
  __refresh_data(buf.data(), 5, 0);
  EXPECT_EQ(buf, (std::array<unsigned char, 5>{1, 2, 3, 4, 5}));
  __refresh_data(buf.data(), 5, 3);
  EXPECT_EQ(buf, (std::array<unsigned char, 5>{3, 4, 5, 1, 2}));
  // The buffer carries over from the call before: three rotations and seven more make ten, two
  // full turns of five bytes, which brings back the starting order. A count above the length is
  // therefore valid.
  __refresh_data(buf.data(), 5, 7);
  EXPECT_EQ(buf, (std::array<unsigned char, 5>{1, 2, 3, 4, 5}));
}

// The value 4 sits at places 1, 3 and 4, and the lowest wins. The 8 at place 5 is found with
// length 6 but not with length 5, and a length of zero finds nothing.
TEST(FindArrIndex, LowestIndexBelowTheLength) {
  const unsigned char arr[] = {9, 4, 7, 4, 4, 8};
  struct Case {
    unsigned char c;
    int len, expected;
  };
  for (Case c : {Case{.c = 4, .len = 6, .expected = 1},
                 Case{.c = 9, .len = 6, .expected = 0},
                 Case{.c = 8, .len = 6, .expected = 5},
                 Case{.c = 8, .len = 5, .expected = -1},
                 Case{.c = 3, .len = 6, .expected = -1},
                 Case{.c = 9, .len = 0, .expected = -1}}) {
    SCOPED_TRACE(testing::Message() << "c=" << int(c.c) << " len=" << c.len);
    EXPECT_EQ(__find_arr_index(c.c, arr, c.len), c.expected);
  }
}

TEST(EncryptStep, SubstitutesThenRotatesByTheCountOfTheFirstByte) {
  std::mt19937 rng(11);
  for (std::uint8_t k0 : {0x80, 0xFF, 0x7F, 0x03, 0xFD}) {
    SCOPED_TRACE(static_cast<int>(k0));
    key_table t = permutation_starting_with(rng, k0);
    const key_table before = t;
    EXPECT_EQ(oskel::encrypt_step(t, 0x5A), before[0x5A]);
    const unsigned count = oskel::rotation_count(k0);
    // The output above was read from the table before it turned. The mask wraps the unsigned
    // difference: with a count of 3, place 0 now holds what was at 253.
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(t[i], before[(i - count) & 0xFF]) << i;
  }
}

// A count of zero leaves the zero in first place, so the next step's count is zero again and the
// cipher stays one fixed substitution from then on.
TEST(EncryptStep, AZeroFirstByteNeverMovesTheTable) {
  std::mt19937 rng(12);
  key_table t = permutation_starting_with(rng, 0x00);
  const key_table before = t;
  for (int i = 0; i < 300; ++i) {
    auto p = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(oskel::encrypt_step(t, p), before[p]);
  }
  EXPECT_EQ(t, before);
}

TEST(Steps, DecryptingTheCiphertextGivesThePlaintextBack) {
  std::mt19937 rng(13);
  for (int round = 0; round < 4; ++round) {
    // Decryption searches for the place of a byte, so the table must hold each value once for that
    // place to be unique; both directions must also begin from the same table.
    key_table t = random_permutation(rng);
    std::vector<std::uint8_t> plain = random_bytes(rng, 700);
    EXPECT_EQ(literal_decrypt(t, literal_encrypt(t, plain)), plain);
  }
}

TEST(EncryptStep, ARepeatedByteChangesAfterEveryStepThatMovesTheTable) {
  std::mt19937 rng(14);
  key_table t = random_permutation(rng);
  std::uint8_t previous = 0;
  bool previous_moved = false;
  int moves = 0;
  for (int i = 0; i < 500; ++i) {
    const key_table before = t;
    std::uint8_t c = oskel::encrypt_step(t, 0x41);
    if (i > 0) {
      // The table is a permutation and a step turns it by at most 128 places, so after a move
      // another entry, and thus another value, stands at 0x41. Without a move the same entry is
      // read again.
      if (previous_moved)
        EXPECT_NE(c, previous) << "step " << i;
      else
        EXPECT_EQ(c, previous) << "step " << i;
    }
    previous = c;
    previous_moved = t != before;
    moves += previous_moved;
  }
  // Once a zero reaches first place the table stops for good, and the loop would then compare only
  // equal outputs. This makes sure the run moved often enough to exercise the other branch.
  EXPECT_GT(moves, 100);
}

TEST(DecryptStep, FindsTheLowestPlaceAndGivesFFForAnAbsentByte) {
  key_table t{};
  t.fill(0x10);
  t[0] = 0x00;  // no rotation, so every step sees the same table
  t[5] = 0x33;
  t[9] = 0x33;
  EXPECT_EQ(oskel::decrypt_step(t, 0x33), 5);
  // Place 0 holds 0x00, so the filler value 0x10 is first met at place 1.
  EXPECT_EQ(oskel::decrypt_step(t, 0x10), 1);
  EXPECT_EQ(oskel::decrypt_step(t, 0x00), 0);
  EXPECT_EQ(oskel::decrypt_step(t, 0x77), 0xFF);
}

TEST(DecryptStep, AdvancesTheTableEvenForAnAbsentByte) {
  key_table t{};
  t.fill(0x20);
  t[0] = 0x80;
  t[200] = 0x44;
  EXPECT_EQ(oskel::decrypt_step(t, 0x99), 0xFF);
  // Rotated by 128: the 0x44 moved from place 200 to 72, the 0x80 to 128.
  EXPECT_EQ(t[72], 0x44);
  EXPECT_EQ(t[128], 0x80);
  // The search uses the table as the previous step left it, before this step's own rotation, so
  // the answer is 72.
  EXPECT_EQ(oskel::decrypt_step(t, 0x44), 72);
}

}  // namespace

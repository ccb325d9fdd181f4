// The stream form on every implementation against the literal steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cipher/dispatch.h"
#include "cipher/cipher.h"
#include "tables.h"

namespace {

using namespace cipher_test;
using oskel::cipher_path;

// Checks the stream cipher on each implementation this machine offers against the literal
// byte-by-byte steps from tables.h. test_tables() supplies the keys, a test forces one path at a
// time, and the resulting bytes must equal the literal output. Most tests go through run_stream(),
// which opens a fresh stream per call, while the chunk test keeps one stream open and moves it by
// offset. The forced path is state shared by the whole process, so it is set before the calls it
// should govern and put back to best afterwards.
struct named_table {
  std::string name;
  key_table table;
};

// The fixed seed makes every call return the same tables in the same order, which literal() relies
// on when it finds an entry by its index alone. All entries draw from one generator, so inserting
// one changes the random contents of those after it.
std::vector<named_table> test_tables() {
  std::mt19937 rng(31);
  std::vector<named_table> tables;
  for (int i = 0; i < 3; ++i) tables.push_back({"permutation " + std::to_string(i), random_permutation(rng)});
  for (int k0 : {0x00, 0x80, 0x7F, 0xFF})
    tables.push_back({"permutation from " + std::to_string(k0), permutation_starting_with(rng, static_cast<std::uint8_t>(k0))});
  for (int i = 0; i < 2; ++i) tables.push_back({"random bytes " + std::to_string(i), random_table(rng)});
  for (int k0 : {0x00, 0x80}) {
    key_table t = random_table(rng);
    t[0] = static_cast<std::uint8_t>(k0);
    tables.push_back({"random bytes from " + std::to_string(k0), t});
  }
  {
    // A permutation with one byte doubled, so one value is missing.
    key_table t = random_permutation(rng);
    t[200] = t[17];
    tables.push_back({"one repeat", t});
  }
  {
    key_table t;
    const std::uint8_t values[] = {0x80, 0x01, 0x33, 0xC0};
    for (auto &b : t) b = values[draw(rng, 4)];
    tables.push_back({"four values", t});
  }
  key_table same;
  same.fill(0x80);
  tables.push_back({"all 0x80", same});
  same.fill(0x00);
  tables.push_back({"all zero", same});
  return tables;
}

std::vector<cipher_path> available_paths() {
  std::vector<cipher_path> paths;
  // The list includes best, so the default choice is tested as well as the named forms. Paths the
  // machine lacks are left out rather than failing.
  for (cipher_path p : {cipher_path::portable, cipher_path::avx2, cipher_path::avx512, cipher_path::best})
    if (oskel::cipher_path_available(p)) paths.push_back(p);
  return paths;
}

enum class direction { encrypt, decrypt };

// Runs the stream over `in` in pieces of the given sizes (the last piece takes
// the rest), in place or into a separate buffer.
std::vector<std::uint8_t> run_stream(const key_table &table, direction dir, const std::vector<std::uint8_t> &in,
                                     const std::vector<std::size_t> &pieces, bool in_place) {
  oskel::cipher_stream_ptr s = oskel::cipher_open(table);
  EXPECT_TRUE(s);
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
  // above and an empty result is returned.
  if (!s) return {};
  // Working on a copy keeps the caller's input intact when the stream writes over its own source.
  std::vector<std::uint8_t> buf = in;
  std::vector<std::uint8_t> out(in.size());
  std::uint8_t *dst = in_place ? buf.data() : out.data();
  std::size_t done = 0;
  auto step = [&](std::size_t n) {
    if (dir == direction::encrypt)
      oskel::cipher_encrypt(*s, buf.data() + done, dst + done, n);
    else
      oskel::cipher_decrypt(*s, buf.data() + done, dst + done, n);
    done += n;
  };
  // Pieces may add up to more than the input; each is cut to what is left and later ones become
  // empty calls. With 9000 bytes and pieces of 4096, 4096 and 4096, the calls are 4096, 4096, 808
  // and a final 0.
  for (std::size_t piece : pieces) step(std::min(piece, in.size() - done));
  step(in.size() - done);
  return in_place ? buf : out;
}

class Stream : public testing::Test {
 protected:
  // googletest builds a new fixture for each test, but the cache in literal() outlives them. The
  // fixed seed gives every test the same bytes, so cached results stay valid.
  void SetUp() override {
    std::mt19937 rng(32);
    plain = random_bytes(rng, length);
    scrambled = random_bytes(rng, length);
  }
  // Runs even when a test stops at a failed ASSERT, so a forced path does not carry over into the
  // next test.
  void TearDown() override { oskel::cipher_force_path(cipher_path::best); }

  struct expected {
    std::vector<std::uint8_t> encrypted, decrypted;
  };
  // The literal steps over the whole plaintext and scrambled bytes under
  // entry k of test_tables(). They are slow (up to 128 one-place rotations
  // a byte), so each is worked out once per process, when first needed.
  const expected &literal(std::size_t k) {
    static std::vector<expected> cache(test_tables().size());
    // An empty vector marks an entry not yet worked out, which is unambiguous because length is
    // not zero. The cache is never resized, so returned references stay valid.
    if (cache[k].encrypted.empty())
      cache[k] = {literal_encrypt(test_tables()[k].table, plain), literal_decrypt(test_tables()[k].table, scrambled)};
    return cache[k];
  }

  // Long enough to pass several chunks and many turns of every offset cycle.
  static constexpr std::size_t length = 9000;
  std::vector<std::uint8_t> plain, scrambled;
};

TEST_F(Stream, SingleCallsOfEveryLengthMatchTheLiteralSteps) {
  // Mostly lengths just below, at and just above 32, 64, 256 and 4096, plus the empty input.
  const std::vector<std::size_t> lengths = {0, 1, 2, 31, 32, 33, 63, 64, 65, 255, 256, 257, 4095, 4096, 4097, length};
  const std::vector<named_table> tables = test_tables();
  for (std::size_t k = 0; k < tables.size(); ++k) {
    const named_table &t = tables[k];
    SCOPED_TRACE(t.name);
    const auto &encrypted = literal(k).encrypted;
    const auto &decrypted = literal(k).decrypted;
    for (cipher_path path : available_paths()) {
      SCOPED_TRACE(oskel::cipher_path_name(path));
      ASSERT_EQ(oskel::cipher_force_path(path), 0);
      for (std::size_t n : lengths) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> p(plain.begin(), plain.begin() + static_cast<long>(n));
        std::vector<std::uint8_t> c(scrambled.begin(), scrambled.begin() + static_cast<long>(n));
        // The literal steps go forward one byte at a time, so the first n bytes of the full result
        // are the right answer for an input of n bytes.
        ASSERT_EQ(run_stream(t.table, direction::encrypt, p, {}, false),
                  std::vector<std::uint8_t>(encrypted.begin(), encrypted.begin() + static_cast<long>(n)));
        ASSERT_EQ(run_stream(t.table, direction::decrypt, c, {}, false),
                  std::vector<std::uint8_t>(decrypted.begin(), decrypted.begin() + static_cast<long>(n)));
      }
    }
  }
}

TEST_F(Stream, SplitCallsInPlaceAndApartMatchTheLiteralSteps) {
  std::mt19937 rng(33);
  const std::size_t sizes[] = {0, 1, 2, 3, 31, 32, 33, 63, 64, 65, 97, 4096};
  const std::vector<named_table> tables = test_tables();
  for (std::size_t k = 0; k < tables.size(); ++k) {
    const named_table &t = tables[k];
    SCOPED_TRACE(t.name);
    const auto &encrypted = literal(k).encrypted;
    const auto &decrypted = literal(k).decrypted;
    for (cipher_path path : available_paths()) {
      SCOPED_TRACE(oskel::cipher_path_name(path));
      ASSERT_EQ(oskel::cipher_force_path(path), 0);
      for (int round = 0; round < 6; ++round) {
        std::vector<std::size_t> pieces;
        for (std::size_t total = 0; total < length;) {
          // Odd rounds draw from the edge sizes, even rounds take any size from 0 to 1499. A zero
          // piece leaves total unchanged and tests an empty call in the middle of a stream.
          std::size_t piece = round % 2 ? sizes[draw(rng, std::size(sizes))] : draw(rng, 1500);
          pieces.push_back(piece);
          total += piece;
        }
        // Rounds 0 and 3 run in place, one even and one odd, so both ways of choosing sizes are
        // tried in place and apart.
        const bool in_place = round % 3 == 0;
        SCOPED_TRACE(testing::Message() << "round " << round << (in_place ? " in place" : " apart"));
        ASSERT_EQ(run_stream(t.table, direction::encrypt, plain, pieces, in_place), encrypted);
        ASSERT_EQ(run_stream(t.table, direction::decrypt, scrambled, pieces, in_place), decrypted);
      }
    }
  }
}

TEST_F(Stream, ChunksAtTheirOwnOffsetsInAnyOrderMatchTheLiteralSteps) {
  // Chunks around the kernels' run and vector widths, transformed in a
  // shuffled order, separately and in place; and a stream moved by seeking.
  // A stretch a little longer than one kernel run, under a few kinds of
  // table, keeps the literal steps short.
  std::mt19937 rng(35);
  const std::size_t span = 4700;
  const std::size_t sizes[] = {1, 31, 32, 33, 4095, 4096, 4097, 700};
  const std::vector<std::uint8_t> p(plain.begin(), plain.begin() + span);
  const std::vector<std::uint8_t> c(scrambled.begin(), scrambled.begin() + span);
  for (const named_table &t : test_tables()) {
    // These strings must match the names built in test_tables(), where the first byte is printed
    // in decimal: 128 is 0x80.
    if (t.name != "permutation 0" && t.name != "permutation from 128" && t.name != "random bytes 0" &&
        t.name != "one repeat")
      continue;
    SCOPED_TRACE(t.name);
    const auto encrypted = literal_encrypt(t.table, p);
    const auto decrypted = literal_decrypt(t.table, c);
    // Opened once per table, before any path is forced, so the same stream is used under every
    // path.
    oskel::cipher_stream_ptr s = oskel::cipher_open(t.table);
    ASSERT_TRUE(s);
    for (cipher_path path : available_paths()) {
      SCOPED_TRACE(oskel::cipher_path_name(path));
      ASSERT_EQ(oskel::cipher_force_path(path), 0);
      std::vector<std::pair<std::size_t, std::size_t>> chunks;  // offset, length
      for (std::size_t at = 0; at < span;) {
        // Chunks cover the span without gaps or overlap. If at is 4096 and 4095 is drawn, n
        // becomes 604. Overlap would break the in-place decryption, which must transform each byte
        // exactly once.
        std::size_t n = std::min(span - at, sizes[draw(rng, std::size(sizes))]);
        chunks.emplace_back(at, n);
        at += n;
      }
      std::shuffle(chunks.begin(), chunks.end(), rng);
      std::vector<std::uint8_t> enc(span), dec = c;
      for (auto [at, n] : chunks) {
        oskel::cipher_encrypt_at(*s, at, p.data() + at, enc.data() + at, n);
        oskel::cipher_decrypt_at(*s, at, dec.data() + at, dec.data() + at, n);
      }
      ASSERT_EQ(enc, encrypted);
      ASSERT_EQ(dec, decrypted);
      EXPECT_EQ(oskel::cipher_tell(*s), 0u);  // the _at forms leave the stream alone

      // The result is at most span - 1, so the tail holds at least one byte.
      const std::size_t from = draw(rng, span);
      oskel::cipher_seek(*s, from);
      std::vector<std::uint8_t> tail(span - from);
      oskel::cipher_encrypt(*s, p.data() + from, tail.data(), tail.size());
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), encrypted.begin() + static_cast<long>(from)));
      EXPECT_EQ(oskel::cipher_tell(*s), span);
      // The next path uses this stream too and expects its position to be 0 after the chunk calls.
      oskel::cipher_seek(*s, 0);
    }
  }
}

TEST_F(Stream, DecryptionUndoesEncryptionUnderAPermutation) {
  std::mt19937 rng(34);
  for (cipher_path path : available_paths()) {
    SCOPED_TRACE(oskel::cipher_path_name(path));
    ASSERT_EQ(oskel::cipher_force_path(path), 0);
    for (int round = 0; round < 5; ++round) {
      key_table table = random_permutation(rng);
      auto c = run_stream(table, direction::encrypt, plain, {}, false);
      // Decryption uses a different call pattern from encryption: 777 bytes, then the other 8223,
      // in place. Each run opens its own stream, so both begin at position 0.
      EXPECT_EQ(run_stream(table, direction::decrypt, c, {777}, true), plain);
    }
  }
}

TEST(Paths, UnavailableFormsAreRefused) {
  // The portable forms are there everywhere; a form this machine lacks is
  // refused.
  EXPECT_TRUE(oskel::cipher_path_available(cipher_path::portable));
  EXPECT_TRUE(oskel::crc8_path_available(oskel::crc8_path::portable));
  // Forcing must return 0 for an available path and 1 for any other, so the loop holds whatever
  // the processor supports.
  for (cipher_path p : {cipher_path::portable, cipher_path::avx2, cipher_path::avx512, cipher_path::best})
    EXPECT_EQ(oskel::cipher_force_path(p), oskel::cipher_path_available(p) ? 0 : 1) << oskel::cipher_path_name(p);
  for (auto p : {oskel::crc8_path::portable, oskel::crc8_path::pclmul, oskel::crc8_path::vpclmul, oskel::crc8_path::best})
    EXPECT_EQ(oskel::crc8_force_path(p), oskel::crc8_path_available(p) ? 0 : 1) << oskel::crc8_path_name(p);
  // This test has no fixture to restore the paths, so it does so itself. The checks above are
  // EXPECTs, which let it get here even after a failure.
  oskel::cipher_force_path(cipher_path::best);
  oskel::crc8_force_path(oskel::crc8_path::best);
}

}  // namespace

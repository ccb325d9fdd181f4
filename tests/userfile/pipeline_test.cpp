// The data path that carries the ciphertext, in every layout of its
// workers, against the literal steps and the bitwise checksum.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "userfile/pipeline.h"
#include "userfile/plan.h"

namespace {

// The data path, on small chunks so that few bytes pass many of them.
constexpr std::size_t small_chunk = 1024;

// Keeps the low byte of each draw. It advances the caller's generator by n draws, so the order of
// calls within a test decides the data for a given seed.
std::vector<std::uint8_t> bytes_of(std::mt19937 &rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto &b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Gives a memory file holding the bytes, rewound to offset 0, because the write leaves the offset
// at the end and pump takes its input from where the descriptor stands. The caller closes it.
int memfd_with(const std::vector<std::uint8_t> &bytes) {
  int fd = ::memfd_create("pump", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The size comes from seeking to the end, and the offset stays there afterwards. pread takes the
// bytes from offset 0 whatever the offset is.
std::vector<std::uint8_t> contents(int fd) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  EXPECT_EQ(::pread(fd, v.data(), v.size(), 0), static_cast<ssize_t>(v.size()));
  return v;
}

// The literal steps over a whole sequence, and the checksum one bit at a time.
std::vector<std::uint8_t> literal(oskel::key_table table, oskel::direction dir, const std::vector<std::uint8_t> &in) {
  // The table is a copy, so whatever the steps do to it ends with this call. Byte i is made before
  // any later input is looked at, so a prefix of the result is the result for that prefix of the
  // input. The tests rely on this when they cut their expected bytes out of one long run.
  std::vector<std::uint8_t> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    out[i] = dir == oskel::direction::encrypt ? oskel::encrypt_step(table, in[i]) : oskel::decrypt_step(table, in[i]);
  return out;
}

// CRC-8 with polynomial 0x31, start value 0xFF, high bit first and no final inversion. No input
// gives 0xFF. A single byte 0xFF clears the register and gives 0x00, and a single 0x00 gives 0xAC.
std::uint8_t crc_bitwise(const std::vector<std::uint8_t> &data) {
  std::uint8_t reg = 0xFF;
  for (std::uint8_t b : data) {
    reg ^= b;
    // The shift is done in int, and the cast drops the bit pushed out at the top: 0xFF becomes
    // 0x1FE, then 0x1CF after the exclusive or, and 0xCF is kept.
    for (int bit = 0; bit < 8; ++bit) reg = static_cast<std::uint8_t>((reg & 0x80) ? (reg << 1) ^ 0x31 : reg << 1);
  }
  return reg;
}

TEST(Pump, EveryLayoutGivesTheLiteralStepsAndTheChecksum) {
  std::mt19937 rng(41);
  oskel::key_table permutation;
  // Filling with the index and then shuffling puts each byte value in the table once, in an order
  // fixed by the seed.
  for (std::size_t i = 0; i < permutation.size(); ++i) permutation[i] = static_cast<std::uint8_t>(i);
  std::shuffle(permutation.begin(), permutation.end(), rng);
  oskel::key_table other;
  // Only values 0 to 39 occur, so entries repeat, and pump must agree with the literal steps even
  // for data bytes that the table lacks.
  for (auto &b : other) b = static_cast<std::uint8_t>(rng() % 40);  // most bytes absent

  // A layout gives the chunk size, the threads wanted beside the calling one (-1 takes the number
  // from the CPUs) and how many of them may really start (-1 sets no limit).
  struct Layout {
    const char *name;
    oskel::pump_layout layout;
  } layouts[] = {
      {.name = "calling thread alone", .layout = {small_chunk, 0, -1}},
      {.name = "one thread beside it", .layout = {small_chunk, 1, -1}},
      {.name = "three threads beside it", .layout = {small_chunk, 3, -1}},
      {.name = "no thread can start", .layout = {small_chunk, 3, 0}},
      {.name = "only one of three starts", .layout = {small_chunk, 3, 1}},
      {.name = "threads from the CPUs", .layout = {small_chunk, -1, -1}},
  };
  // Around one chunk and a few, with and without a head already read.
  const std::size_t lengths[] = {0, 1, small_chunk - 1, small_chunk, small_chunk + 1, 3 * small_chunk + 33, 7 * small_chunk};
  const std::size_t head_lengths[] = {0, 100};
  // Long enough for the largest head and the largest rest together, 100 + 7 * 1024 = 7268 bytes. A
  // larger entry in either list needs more data here, or the iterators below run past the end.
  const std::vector<std::uint8_t> data = bytes_of(rng, 100 + 7 * small_chunk);

  for (const auto *table : {&permutation, &other}) {
    SCOPED_TRACE(table == &permutation ? "permutation" : "other table");
    for (auto dir : {oskel::direction::encrypt, oskel::direction::decrypt}) {
      SCOPED_TRACE(dir == oskel::direction::encrypt ? "encrypt" : "decrypt");
      // One reference run serves every layout and length of this table and direction, since each
      // case covers the first head_len + n bytes of the same sequence.
      const std::vector<std::uint8_t> want_all = literal(*table, dir, data);
      for (const Layout &l : layouts) {
        SCOPED_TRACE(l.name);
        for (std::size_t head_len : head_lengths)
          for (std::size_t n : lengths) {
            SCOPED_TRACE(testing::Message() << "head " << head_len << ", rest " << n);
            std::vector<std::uint8_t> head(data.begin(), data.begin() + static_cast<long>(head_len));
            // The descriptor holds only what follows the head. With a head of 100 and a rest of 1
            // it holds data[100] alone, and pump has 101 bytes to process.
            int in = memfd_with({data.begin() + static_cast<long>(head_len), data.begin() + static_cast<long>(head_len + n)});
            int out = ::memfd_create("out", 0);
            // Opened anew for each case, because a stream keeps its position and the expected
            // bytes start at the first step.
            oskel::cipher_stream_ptr cipher = oskel::cipher_open(*table);
            ASSERT_TRUE(cipher);
            oskel::stream_totals totals;
            ASSERT_EQ(oskel::pump(in, head.data(), head.size(), out, *cipher, dir, totals, l.layout), 0);

            const std::vector<std::uint8_t> want(want_all.begin(), want_all.begin() + static_cast<long>(head_len + n));
            const std::vector<std::uint8_t> got = contents(out);
            ASSERT_EQ(got, want);
            // The checksum covers the plaintext in both directions: the input when encrypting, the
            // output when decrypting.
            const std::vector<std::uint8_t> plain(dir == oskel::direction::encrypt ? data.begin() : want.begin(),
                                                  (dir == oskel::direction::encrypt ? data.begin() : want.begin()) +
                                                      static_cast<long>(head_len + n));
            EXPECT_EQ(totals.crc, crc_bitwise(plain));
            EXPECT_EQ(totals.size, head_len + n);
            // However the chunks were shared out, the stream must end where a single pass over all
            // the bytes would leave it.
            EXPECT_EQ(oskel::cipher_tell(*cipher), head_len + n);
            ::close(in);
            ::close(out);
          }
      }
    }
  }
}

// Into the result's own unnamed file on a memory file system, pump lays
// the bytes in place, a stripe per worker: they are what writing them from
// where the file stood gives, behind what it held before, in every layout
// and with a head larger than a chunk; both descriptors are left where a
// reading and writing to the end would leave them.
TEST(Pump, LaidInPlaceIntoItsOwnFileAsIfWritten) {
  // Unnamed files depend on the file system, so one is tried first and the test is skipped where
  // that fails.
  const int probe = ::open("/dev/shm", O_TMPFILE | O_RDWR, 0600);
  if (probe < 0) GTEST_SKIP() << "no unnamed files on /dev/shm here";
  ::close(probe);
  // Two pages, whatever the page size of the machine, so a chunk is always a whole number of
  // pages.
  const std::size_t chunk = 2 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::mt19937 rng(47);
  oskel::key_table table;
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i);
  std::shuffle(table.begin(), table.end(), rng);
  const std::vector<std::uint8_t> data = bytes_of(rng, 3 * chunk + 40 * chunk + 777);
  // The result therefore starts at offset 37, off any page boundary, and these bytes must survive.
  const std::vector<std::uint8_t> before(37, 'h');  // a header, not a page long

  const oskel::pump_layout layouts[] = {{chunk, 2, -1}, {chunk, 3, -1}, {chunk, 7, -1}, {chunk, 7, 0}, {chunk, 7, 2}};
  for (auto dir : {oskel::direction::encrypt, oskel::direction::decrypt}) {
    const std::vector<std::uint8_t> want_all = literal(table, dir, data);
    for (const auto &layout : layouts) {
      // Counts the calling thread too, and uses the threads asked for, not the limit. The lengths
      // below lie around one chunk per worker: with 7 threads and 4096-byte pages, 65535, 65536
      // and 65537 bytes.
      const auto workers = static_cast<std::size_t>(layout.threads + 1);
      for (std::size_t head_len : {std::size_t{0}, std::size_t{100}, 3 * chunk})
        for (std::size_t n : {workers * chunk - 1, workers * chunk, workers * chunk + 1, 40 * chunk + 777}) {
          SCOPED_TRACE(testing::Message() << (dir == oskel::direction::encrypt ? "encrypt" : "decrypt") << ", "
                                          << layout.threads << " threads, limit " << layout.thread_limit << ", head "
                                          << head_len << ", rest " << n);
          std::vector<std::uint8_t> head(data.begin(), data.begin() + static_cast<long>(head_len));
          const std::vector<std::uint8_t> rest(data.begin() + static_cast<long>(head_len),
                                               data.begin() + static_cast<long>(head_len + n));
          const int in = memfd_with(rest);
          const int out = ::open("/dev/shm", O_TMPFILE | O_RDWR, 0600);
          ASSERT_GE(out, 0);
          ASSERT_EQ(::write(out, before.data(), before.size()), static_cast<ssize_t>(before.size()));
          oskel::cipher_stream_ptr cipher = oskel::cipher_open(table);
          ASSERT_TRUE(cipher);
          oskel::cipher_seek(*cipher, 0);
          oskel::stream_totals totals;
          // Unlike the bare descriptor in the test above, this sink has its last member set to
          // true, for a file that is the result's own.
          const oskel::pump_sink sink{out, nullptr, nullptr, true};
          ASSERT_EQ(oskel::pump(in, head.data(), head.size(), sink, *cipher, dir, totals, layout), 0);

          std::vector<std::uint8_t> want = before;
          want.insert(want.end(), want_all.begin(), want_all.begin() + static_cast<long>(head_len + n));
          ASSERT_TRUE(contents(out) == want);
          const auto &plain_all = dir == oskel::direction::encrypt ? data : want_all;
          EXPECT_EQ(totals.crc, crc_bitwise({plain_all.begin(), plain_all.begin() + static_cast<long>(head_len + n)}));
          EXPECT_EQ(totals.size, head_len + n);
          EXPECT_EQ(oskel::cipher_tell(*cipher), head_len + n);
          EXPECT_EQ(::lseek(out, 0, SEEK_CUR), static_cast<off_t>(before.size() + head_len + n));
          // The head came from memory, so only the n bytes of the rest count in the input's
          // offset.
          EXPECT_EQ(::lseek(in, 0, SEEK_CUR), static_cast<off_t>(n));
          ::close(in);
          ::close(out);
        }
    }
  }
}

// Into the result's own file on ext4 the room for the input's size is
// taken first; an input that holds less than its size says (a file under
// /sys says a page) gives back what it did not fill.
TEST(Pump, RoomTakenOnExt4IsGivenBackWhereTheInputFallsShort) {
  const char *base = std::getenv("TMPDIR") != nullptr && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  struct statfs fs;
  if (::statfs(base, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) GTEST_SKIP() << base << " is not on ext4";
  const int in = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY);
  struct stat st;
  if (in < 0 || ::fstat(in, &st) != 0 || st.st_size < 4096) GTEST_SKIP() << "no file under /sys that says a page";
  const int out = ::open(base, O_TMPFILE | O_RDWR, 0600);
  if (out < 0) GTEST_SKIP() << "no unnamed files in " << base << ": " << std::strerror(errno);
  oskel::key_table table;
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i ^ 0x5C);
  oskel::cipher_stream_ptr cipher = oskel::cipher_open(table);
  ASSERT_TRUE(cipher);
  std::vector<std::uint8_t> head(3 * 4096 - 100, 'a');  // the result within three pages, the room in four
  oskel::stream_totals totals;
  const oskel::pump_sink sink{out, nullptr, nullptr, true};
  ASSERT_EQ(oskel::pump(in, head.data(), head.size(), sink, *cipher, oskel::direction::encrypt, totals,
                        {small_chunk, 1, -1}),
            0);
  EXPECT_LT(totals.size, head.size() + 4096);
  ASSERT_EQ(::fstat(out, &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), totals.size);
  EXPECT_LE(st.st_blocks * 512, (st.st_size + 4095) / 4096 * 4096);
  ::close(in);
  ::close(out);
}

TEST(Pump, AFailedReadOrWriteInAnyStageIsAFailureAndEveryThreadEnds) {
  // Reads that fail after a few chunks: /proc/self/mem read across the end
  // of a mapping. Writes that fail: /dev/full.
  const long page = ::sysconf(_SC_PAGESIZE);
  auto *map = static_cast<std::uint8_t *>(::mmap(nullptr, 3 * static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  // Leaves two readable pages followed by a hole, where a read through /proc/self/mem fails.
  ASSERT_EQ(::munmap(map + 2 * page, static_cast<std::size_t>(page)), 0);
  const int mem = ::open("/proc/self/mem", O_RDONLY);
  const int full = ::open("/dev/full", O_WRONLY);
  if (mem < 0 || full < 0) GTEST_SKIP() << "no /proc/self/mem or /dev/full here";
  std::vector<std::uint8_t> plain(4 * small_chunk, 0x5A);

  oskel::key_table table;
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(255 - i);
  for (int threads : {0, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const oskel::pump_layout layout{small_chunk, threads, -1};
    oskel::cipher_stream_ptr cipher = oskel::cipher_open(table);
    ASSERT_TRUE(cipher);
    oskel::stream_totals totals;

    // Offsets in /proc/self/mem are addresses. The seek is repeated on every round because the
    // previous pump moved the offset.
    ASSERT_EQ(::lseek(mem, reinterpret_cast<off_t>(map), SEEK_SET), reinterpret_cast<off_t>(map));
    int sink = ::memfd_create("out", 0);
    EXPECT_EQ(oskel::pump(mem, nullptr, 0, sink, *cipher, oskel::direction::encrypt, totals, layout), 1);
    ::close(sink);

    int in = memfd_with(plain);
    // Every write to /dev/full fails for want of space. The stream and totals of the failed read
    // are used again, as only the returned status is judged here.
    EXPECT_EQ(oskel::pump(in, nullptr, 0, full, *cipher, oskel::direction::encrypt, totals, layout), 1);
    ::close(in);
  }
  ::close(mem);
  ::close(full);
  ::munmap(map, 2 * static_cast<std::size_t>(page));
}

// The checksum pass over a file, in parts read at once, is what one
// reading from the start offset to the end gives, in every layout; the
// file's position stays where it was.
TEST(ChecksumPass, EveryLayoutGivesTheChecksumFromTheOffsetToTheEnd) {
  std::mt19937 rng(43);
  const std::vector<std::uint8_t> data = bytes_of(rng, 9 * small_chunk + 17);
  const oskel::pump_layout layouts[] = {
      {small_chunk, 0, -1}, {small_chunk, 1, -1}, {small_chunk, 3, -1}, {small_chunk, 3, 0}, {small_chunk, 3, 1}, {},
  };
  const std::size_t lengths[] = {0, 1, 2 * small_chunk - 1, 2 * small_chunk, 5 * small_chunk + 3, data.size()};
  for (const auto &layout : layouts)
    for (std::size_t n : lengths)
      for (off_t start : {off_t{0}, off_t{5}}) {
        SCOPED_TRACE(testing::Message() << "threads " << layout.threads << ", limit " << layout.thread_limit
                                        << ", length " << n << ", from " << start);
        // An offset beyond the end would give a reversed iterator range and a size that wraps
        // below zero, so offset 5 is left out for lengths 0 and 1.
        if (static_cast<std::size_t>(start) > n) continue;
        int fd = memfd_with({data.begin(), data.begin() + static_cast<long>(n)});
        // Position 3 matches neither start offset, so a pass that began at the file's position or
        // moved it would show. Seeking past the end of a shorter file is allowed.
        ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
        oskel::stream_totals totals;
        ASSERT_EQ(oskel::checksum_file(fd, start, totals, layout), 0);
        EXPECT_EQ(totals.crc, crc_bitwise({data.begin() + start, data.begin() + static_cast<long>(n)}));
        EXPECT_EQ(totals.size, n - static_cast<std::size_t>(start));
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);
        ::close(fd);
      }
}

}  // namespace

// A chunk's lead in its buffer keeps both the read into it and the write
// out of it clear of the copies the processor slows down (the destination
// 1 to 63 bytes past the source within 4 KiB), for every place of the two
// ends within a page; and it costs no room where the ends allow none.
TEST(BufferLead, NeitherCopyIsOneTheProcessorSlows) {
  const auto slow = [](std::uint64_t d) { return d % 4096 >= 1 && d % 4096 < 64; };
  EXPECT_TRUE(oskel::copy_aliases(130, 100) && oskel::copy_aliases(16, 0) && oskel::copy_aliases(0, 4096 - 20));
  EXPECT_FALSE(oskel::copy_aliases(0, 40) || oskel::copy_aliases(10, 10) || oskel::copy_aliases(64, 0));
  for (std::uint64_t in = 0; in < 4096; ++in)
    for (std::uint64_t out = in % 5; out < 4096; out += 5) {
      for (std::uint64_t far : {std::uint64_t{0}, std::uint64_t{1} << 33}) {
        const std::size_t lead = oskel::buffer_lead(in + far, out + 3 * far);
        ASSERT_LT(lead, oskel::alias_period);
        ASSERT_FALSE(slow(lead - in)) << "in " << in << ", out " << out;
        ASSERT_FALSE(slow(out - lead)) << "in " << in << ", out " << out;
        if (!slow(0 - in) && !slow(out)) {
          ASSERT_EQ(lead, 0u) << "in " << in << ", out " << out;
        }
      }
    }
}

// Every decision of the data path comes from the ends and the job alone:
// the command's way, the pump's way, the chunk of the stream, the header
// written first, what goes ahead of a growing file's writes and how it
// moves, and the parts of the checksum pass.
TEST(Plan, EachDecisionFollowsFromTheEndsAndTheJob) {
  using oskel::data_way;
  using oskel::pump_way;
  using oskel::write_ahead;
  using oskel::move_way;
  using oskel::file_system;
  const std::uint64_t mib = 1 << 20;
  struct Case {
    const char *name;
    oskel::job_kind job;
    bool regular, own;
    file_system fs;
    std::uint64_t in_left;
    int threads;
    data_way way;
    pump_way pump;
    std::size_t chunk;
    std::size_t header_digits;  // 0: no header before pump
    write_ahead ahead;
    move_way moves;
    int movers, checksum_parts;
  } cases[] = {
      {"pump, a large file into its own on tmpfs", oskel::job_kind::pump, true, true, file_system::memory, 8 * mib, 3,
       data_way::pumped, pump_way::in_place, oskel::default_chunk, 0, write_ahead::none, move_way::blocks, 1, 1},
      {"pump, on tmpfs with two workers", oskel::job_kind::pump, true, true, file_system::memory, 8 * mib, 1,
       data_way::pumped, pump_way::ordered, oskel::default_chunk, 0, write_ahead::none, move_way::blocks, 1, 1},
      {"pump, a file into its own on ext4", oskel::job_kind::pump, true, true, file_system::ext4, 2 * mib, 0,
       data_way::pumped, pump_way::room_first, oskel::default_chunk, 0, write_ahead::none, move_way::blocks, 1, 1},
      {"pump, a pipe", oskel::job_kind::pump, false, true, file_system::ext4, 0, 3, data_way::pumped,
       pump_way::ordered, oskel::default_chunk, 0, write_ahead::none, move_way::blocks, 1, 1},
      {"encryption of a file into its own", oskel::job_kind::encryption, true, true, file_system::ext4, 12345, 3,
       data_way::one_pass, pump_way::ordered, oskel::default_chunk, 5, write_ahead::none, move_way::blocks, 1, 1},
      {"encryption of a pipe into a file on tmpfs", oskel::job_kind::encryption, false, true, file_system::memory, 0,
       3, data_way::growing, pump_way::ordered, oskel::growing_chunk, 6, write_ahead::pages, move_way::mapped, 4, 1},
      {"the same with two workers", oskel::job_kind::encryption, false, true, file_system::memory, 0, 1,
       data_way::growing, pump_way::ordered, oskel::growing_chunk, 6, write_ahead::none, move_way::mapped, 2, 1},
      {"encryption of a pipe into a file on ext4", oskel::job_kind::encryption, false, true, file_system::ext4, 0, 7,
       data_way::growing, pump_way::ordered, oskel::growing_chunk, 6, write_ahead::room, move_way::mapped, 4, 1},
      {"encryption of a pipe into a file elsewhere", oskel::job_kind::encryption, false, true, file_system::other, 0,
       3, data_way::growing, pump_way::ordered, oskel::growing_chunk, 6, write_ahead::none, move_way::blocks, 4, 1},
      {"encryption of a file into a pipe", oskel::job_kind::encryption, true, false, file_system::other, 3 * mib, 3,
       data_way::twice, pump_way::ordered, oskel::default_chunk, 0, write_ahead::none, move_way::blocks, 1, 4},
      {"the same, of a file too short for parts", oskel::job_kind::encryption, true, false, file_system::other,
       2 * mib - 1, 3, data_way::twice, pump_way::ordered, oskel::default_chunk, 0, write_ahead::none,
       move_way::blocks, 1, 1},
      {"encryption of a pipe into a pipe", oskel::job_kind::encryption, false, false, file_system::other, 0, 3,
       data_way::spooled, pump_way::ordered, oskel::default_chunk, 0, write_ahead::none, move_way::blocks, 1, 1},
  };
  const std::size_t base = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    oskel::data_ends e;
    e.in = c.regular ? oskel::input_kind::regular : oskel::input_kind::stream;
    e.in_size = static_cast<off_t>(c.in_left);
    e.in_left = c.in_left;
    if (c.own) {
      e.out = oskel::output_kind::own_file;
      e.fs = c.fs;
      e.out_layable = true;
    }
    const oskel::data_plan p =
        oskel::plan_data(e, oskel::data_job{c.job, 0, base}, oskel::pump_layout{0, c.threads, -1});
    EXPECT_EQ(p.way, c.way);
    EXPECT_EQ(p.pump.way, c.pump);
    EXPECT_EQ(p.pump.chunk, c.chunk);
    EXPECT_EQ(p.pump.workers, std::min(c.threads + 1, oskel::workers_max));
    EXPECT_EQ(p.header_len, c.header_digits == 0 ? 0 : base + c.header_digits);
    EXPECT_EQ(p.ahead, c.ahead);
    EXPECT_EQ(p.moves, c.moves);
    if (c.moves == move_way::mapped) {
      EXPECT_EQ(p.movers, c.movers);
    }
    EXPECT_EQ(p.checksum_parts, c.checksum_parts);
    if (c.way == data_way::one_pass) {
      // The pump writes behind the header, its later writes on page boundaries.
      EXPECT_EQ(p.pump.ends.out_at, static_cast<off_t>(p.header_len));
      if (p.pump.page > 0) {
        EXPECT_EQ((p.header_len + p.pump.first_read) % p.pump.page, 0u);
      }
    }
    if (c.way == data_way::growing) {
      // Every read a whole chunk, the first too, and the lead for where the sink writes.
      EXPECT_EQ(p.pump.first_read, p.pump.chunk);
      EXPECT_EQ(p.pump.lead, oskel::buffer_lead(0, p.header_len + p.pump.chunk));
    }
  }
}

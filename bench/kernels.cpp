// Throughput of the checksum and of the stream cipher, for every form this
// processor runs. Each benchmark takes the buffer size in bytes as its
// argument: 256 MiB (from memory) and 1 MiB (from cache).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cipher/dispatch.h"
#include "cipher/cipher.h"
#include "keygen/keygen.h"

namespace {

constexpr std::int64_t large = std::int64_t{256} << 20;
constexpr std::int64_t small = std::int64_t{1} << 20;

// Input and output buffers, shared by all benchmarks and grown on demand.
std::vector<std::uint8_t> input, output;

// Leaves both buffers with at least n bytes. They grow together, so the size of input answers for
// output too. The generator restarts from the same seed on growth, so the bytes a smaller run sees
// do not depend on which size came first.
void prepare(std::size_t n) {
  if (input.size() >= n) return;
  std::mt19937_64 rng(1);
  input.resize(n);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t w = rng();
    // The second bound stops the last word at the end of the buffer: with n = 13, the word at i =
    // 8 gives only its low five bytes.
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) input[i + k] = static_cast<std::uint8_t>(w >> (8 * k));
  }
  output.assign(n, 0);
}

oskel::key_table permutation() {
  oskel::key_table t;
  oskel::generate_table("benchmark signature key", t);
  return t;
}

oskel::key_table other_table() {
  std::mt19937 rng(2);
  oskel::key_table t;
  for (auto &b : t) b = static_cast<std::uint8_t>(rng());
  return t;
}

// The path is forced in here and not at registration: main registers all the forms first and runs
// them afterwards, so a path set there would be replaced by the next one.
void crc8(benchmark::State &state, oskel::crc8_path path) {
  const auto n = static_cast<std::size_t>(state.range(0));
  prepare(n);
  oskel::crc8_force_path(path);
  for (auto _ : state) {
    std::uint8_t reg = oskel::crc8_update(oskel::crc8_init, input.data(), n);
    benchmark::DoNotOptimize(reg);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

enum class operation { encrypt, decrypt };

void stream(benchmark::State &state, oskel::cipher_path path, operation op, oskel::key_table table) {
  const auto n = static_cast<std::size_t>(state.range(0));
  prepare(n);
  oskel::cipher_force_path(path);
  oskel::cipher_stream_ptr s = oskel::cipher_open(table);
  if (!s) {
    // SkipWithError only marks the run as failed; the return is what keeps the loop from
    // dereferencing the empty stream.
    state.SkipWithError("out of memory");
    return;
  }
  for (auto _ : state) {
    if (op == operation::encrypt)
      oskel::cipher_encrypt(*s, input.data(), output.data(), n);
    else
      oskel::cipher_decrypt(*s, input.data(), output.data(), n);
    // Makes the compiler treat the bytes in output as read, so it cannot drop the writes being
    // timed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// With the large size first, prepare allocates once and the 1 MiB run reuses the start of the
// larger buffers.
void sizes(benchmark::internal::Benchmark *b) { b->Arg(large)->Arg(small)->Unit(benchmark::kMillisecond); }

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  for (auto path : {oskel::crc8_path::portable, oskel::crc8_path::pclmul, oskel::crc8_path::vpclmul}) {
    if (!oskel::crc8_path_available(path)) continue;
    sizes(benchmark::RegisterBenchmark((std::string("crc8/") + oskel::crc8_path_name(path)).c_str(), crc8, path));
  }
  const oskel::key_table perm = permutation();
  const oskel::key_table other = other_table();
  for (auto path : {oskel::cipher_path::portable, oskel::cipher_path::avx2, oskel::cipher_path::avx512}) {
    if (!oskel::cipher_path_available(path)) continue;
    const std::string name = oskel::cipher_path_name(path);
    sizes(benchmark::RegisterBenchmark(("encrypt/" + name).c_str(), stream, path, operation::encrypt, perm));
    // Decrypts the same random input, not what encrypt produced: only speed is measured, and no
    // result is compared.
    sizes(benchmark::RegisterBenchmark(("decrypt_permutation/" + name).c_str(), stream, path, operation::decrypt, perm));
    sizes(benchmark::RegisterBenchmark(("decrypt_other/" + name).c_str(), stream, path, operation::decrypt, other));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The stream form under every kernel this processor runs, held against the
// literal steps: from a table of any kind, at any stream offset, over runs
// of any length and alignment, as one call at an offset and as a stream
// continued over several calls, in place or not, both ways.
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

std::vector<oskel::cipher_path> paths() {
  std::vector<oskel::cipher_path> p;
  for (auto path : {oskel::cipher_path::portable, oskel::cipher_path::avx2, oskel::cipher_path::avx512})
    if (oskel::cipher_path_available(path)) p.push_back(path);
  return p;
}
const std::vector<oskel::cipher_path> available = paths();

// Buffers with room for a misalignment of up to 63 bytes.
struct buffer {
  std::vector<std::uint8_t> mem;
  std::uint8_t *p;
  buffer(std::size_t n, std::size_t shift) : mem(n + 64) {
    auto addr = reinterpret_cast<std::uintptr_t>(mem.data());
    p = mem.data() + ((64 - addr % 64) % 64 + shift) % 64;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  harness::reader in{data, size};
  const model::table k = draw::table(in);
  const std::uint64_t at = draw::scaled(in);
  const std::size_t n = draw::length(in);
  const std::size_t shift_in = in.byte() % 64, shift_out = in.byte() % 64;
  const bool in_place = in.byte() & 1;
  std::size_t cuts[3];
  for (std::size_t &c : cuts) c = n == 0 ? 0 : draw::u16(in) % (n + 1);
  std::sort(std::begin(cuts), std::end(cuts));
  const std::string text = draw::bytes(in, n, size * 0x9E3779B97F4A7C15ull + at);

  const model::table state = model::advanced(k, at);
  std::string want_enc, want_dec;
  model::encrypt_and_decrypt(state, text, want_enc, want_dec);

  oskel::key_table table;
  std::copy(k.begin(), k.end(), table.begin());
  // The library's own literal steps agree on the first bytes.
  oskel::key_table steps;
  std::copy(state.begin(), state.end(), steps.begin());
  for (std::size_t i = 0; i < n && i < 2; ++i) {
    oskel::key_table d = steps;
    check(oskel::decrypt_step(d, static_cast<std::uint8_t>(text[i])) == static_cast<std::uint8_t>(want_dec[i]),
          "the literal decryption step differs from the model");
    check(oskel::encrypt_step(steps, static_cast<std::uint8_t>(text[i])) == static_cast<std::uint8_t>(want_enc[i]),
          "the literal encryption step differs from the model");
  }

  oskel::cipher_stream_ptr s = oskel::cipher_open(table);
  check(s != nullptr, "no stream");
  buffer src(n, shift_in), dst(n, shift_out);
  for (oskel::cipher_path path : available) {
    (void)oskel::cipher_force_path(path);
    const char *name = oskel::cipher_path_name(path);
    for (bool enc : {true, false}) {
      const std::string &want = enc ? want_enc : want_dec;
      // One call at the offset.
      std::memcpy(src.p, text.data(), n);
      std::uint8_t *out = in_place ? src.p : dst.p;
      if (enc) oskel::cipher_encrypt_at(*s, at, src.p, out, n);
      else oskel::cipher_decrypt_at(*s, at, src.p, out, n);
      check(std::memcmp(out, want.data(), n) == 0, enc ? "encryption at an offset differs" : "decryption at an offset differs", name);

      // The stream continued over calls cut at the chosen places.
      std::memcpy(src.p, text.data(), n);
      oskel::cipher_seek(*s, at);
      std::size_t from = 0;
      for (std::size_t to : {cuts[0], cuts[1], cuts[2], n}) {
        if (enc) oskel::cipher_encrypt(*s, src.p + from, out + from, to - from);
        else oskel::cipher_decrypt(*s, src.p + from, out + from, to - from);
        from = to;
      }
      check(oskel::cipher_tell(*s) == at + n, "the stream is at another offset after its calls", name);
      check(std::memcmp(out, want.data(), n) == 0, enc ? "continued encryption differs" : "continued decryption differs", name);
    }
  }
  (void)oskel::cipher_force_path(oskel::cipher_path::best);
  return 0;
}

// The one place that chooses a kernel. The processor is asked once what it
// supports; each function has a table of its forms, best first, and the
// first form whose instructions are all there is taken on first use. Forcing
// a form replaces the choice (tests, benchmarks).
#include <atomic>
#include <cstdint>

#include "cipher/dispatch.h"
#include "cipher/kernels.h"

namespace oskel {
namespace {

enum feature : unsigned { sse41 = 1u << 0, pclmul = 1u << 1, avx2 = 1u << 2, vpclmul = 1u << 3, avx512vbmi = 1u << 4 };

unsigned detect() {
  unsigned f = 0;
#if OSKEL_CIPHER_X86
  __builtin_cpu_init();  // callers may run before the library's constructors
  if (__builtin_cpu_supports("sse4.1")) f |= sse41;
  if (__builtin_cpu_supports("pclmul")) f |= pclmul;
  if (__builtin_cpu_supports("avx2")) f |= avx2;
  if (__builtin_cpu_supports("vpclmulqdq")) f |= vpclmul;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi"))
    f |= avx512vbmi;
#endif
  return f;
}

unsigned features() {
  static const unsigned f = detect();
  return f;
}

// A kernel that exists only in x86 builds.
#if OSKEL_CIPHER_X86
#define OSKEL_X86_ONLY(fn) fn
#else
#define OSKEL_X86_ONLY(fn) nullptr
#endif

struct crc8_form {
  crc8_path path;
  const char *name;
  unsigned needs;
  kernels::crc8_fn fn;
  bool built() const { return fn != nullptr; }
};

constexpr crc8_form crc8_forms[] = {
    {crc8_path::vpclmul, "vpclmul", vpclmul | pclmul | avx2, OSKEL_X86_ONLY(kernels::crc8_vpclmul)},
    {crc8_path::pclmul, "pclmul", pclmul | sse41, OSKEL_X86_ONLY(kernels::crc8_pclmul)},
    {crc8_path::portable, "portable", 0, kernels::crc8_portable},
};

struct stream_form {
  cipher_path path;
  const char *name;
  unsigned needs;
  kernels::stream_set set;
  bool built() const { return set.encrypt != nullptr; }
};

constexpr stream_form stream_forms[] = {
    {cipher_path::avx512, "avx512", avx512vbmi | avx2,
     {OSKEL_X86_ONLY(kernels::encrypt_avx512), OSKEL_X86_ONLY(kernels::decrypt_avx512),
      OSKEL_X86_ONLY(kernels::locate_avx2)}},
    {cipher_path::avx2, "avx2", avx2,
     {OSKEL_X86_ONLY(kernels::encrypt_avx2), OSKEL_X86_ONLY(kernels::decrypt_avx2),
      OSKEL_X86_ONLY(kernels::locate_avx2)}},
    {cipher_path::portable, "portable", 0,
     {kernels::encrypt_portable, kernels::decrypt_portable, kernels::locate_portable}},
};

template <class Form>
bool runs_here(const Form &f) {
  return f.built() && (f.needs & ~features()) == 0;
}

// The form named by `path`, or for `best` the first that runs here (the
// portable form always does); null for a form this build does not list.
template <class Form, std::size_t N, class Path>
const Form *form_of(const Form (&forms)[N], Path path) {
  for (const Form &f : forms)
    if (path == Path::best ? runs_here(f) : f.path == path) return &f;
  return nullptr;
}

template <class Form, std::size_t N>
const Form &in_use(std::atomic<const Form *> &current, const Form (&forms)[N]) {
  const Form *f = current.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = form_of(forms, decltype(f->path)::best);
    current.store(f, std::memory_order_release);
  }
  return *f;
}

template <class Form, std::size_t N, class Path>
bool available(const Form (&forms)[N], Path path) {
  const Form *f = form_of(forms, path);
  return f != nullptr && runs_here(*f);
}

template <class Form, std::size_t N, class Path>
int force(std::atomic<const Form *> &current, const Form (&forms)[N], Path path) {
  if (!available(forms, path)) return 1;
  current.store(form_of(forms, path), std::memory_order_release);
  return 0;
}

template <class Form, std::size_t N, class Path>
const char *name_of(const Form (&forms)[N], Path path) {
  if (path == Path::best) return "best";
  const Form *f = form_of(forms, path);
  return f != nullptr ? f->name : "?";
}

std::atomic<const crc8_form *> crc8_current{nullptr};
std::atomic<const stream_form *> stream_current{nullptr};

}  // namespace

namespace kernels {

crc8_fn crc8_in_use() { return in_use(crc8_current, crc8_forms).fn; }
const stream_set &stream_in_use() { return in_use(stream_current, stream_forms).set; }

}  // namespace kernels

bool crc8_path_available(crc8_path path) { return available(crc8_forms, path); }
bool cipher_path_available(cipher_path path) { return available(stream_forms, path); }
int crc8_force_path(crc8_path path) { return force(crc8_current, crc8_forms, path); }
int cipher_force_path(cipher_path path) { return force(stream_current, stream_forms, path); }
const char *crc8_path_name(crc8_path path) { return name_of(crc8_forms, path); }
const char *cipher_path_name(cipher_path path) { return name_of(stream_forms, path); }

}  // namespace oskel

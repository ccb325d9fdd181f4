// What a host's call costs beside the command it runs: a call that touches
// no file (the version of parse_file_data, its output sent to /dev/null)
// against starting and joining one empty thread, measured side by side in
// one run, and two file commands, a signature file and a 1 MiB user file.
// Uses only the C interface, so that it builds against any version of the
// library.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "oskel/oskel.h"

namespace {

void *nothing(void *) { return nullptr; }

void ThreadStartAndJoin(benchmark::State &state) {
  for (auto _ : state) {
    pthread_t t;
    if (::pthread_create(&t, nullptr, nothing, nullptr) != 0) state.SkipWithError("no thread");
    ::pthread_join(t, nullptr);
  }
}
BENCHMARK(ThreadStartAndJoin)->UseRealTime();

// Standard output on /dev/null while the version is printed.
struct quiet_stdout {
  int saved;
  quiet_stdout() {
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~quiet_stdout() {
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
};

void CallTouchingNoFile(benchmark::State &state) {
  quiet_stdout quiet;
  char name[] = "oskel-cryptor", option[] = "-v";
  char *argv[] = {name, option, nullptr};
  for (auto _ : state) benchmark::DoNotOptimize(parse_file_data(2, argv));
}
BENCHMARK(CallTouchingNoFile)->UseRealTime();

// A directory for the file commands, API mode set.
struct work {
  std::string dir;
  work() {
    char templ[] = "/tmp/oskel-bench-XXXXXX";
    dir = ::mkdtemp(templ) != nullptr ? templ : "/tmp";
    __set_api_mode("alice", "s3cret", "key text");
    __use_users(1);
  }
  ~work() {
    __api_detach();
    for (const char *f : {"/key.sig", "/plain", "/u.bin"}) ::unlink((dir + f).c_str());
    ::rmdir(dir.c_str());
  }
};

void CreateSig(benchmark::State &state) {
  work w;
  const std::string sig = w.dir + "/key.sig";
  for (auto _ : state)
    if (__create_sig(sig.c_str()) != 0) state.SkipWithError("__create_sig failed");
}
BENCHMARK(CreateSig)->UseRealTime();

void CreateUserOneMiB(benchmark::State &state) {
  work w;
  const std::string sig = w.dir + "/key.sig", plain = w.dir + "/plain", user = w.dir + "/u.bin";
  std::vector<char> bytes(1 << 20, 'x');
  std::FILE *f = std::fopen(plain.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0 ||
      __create_sig(sig.c_str()) != 0) {
    state.SkipWithError("no input");
    return;
  }
  for (auto _ : state)
    if (__create_user(sig.c_str(), user.c_str(), plain.c_str()) != 0) state.SkipWithError("__create_user failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(CreateUserOneMiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// SIGKILL, which nothing can catch, at random moments of each command that
// replaces a file: afterwards the target is whole, either the old file or
// the new one, and nothing else is in its directory. The one moment that
// can leave more lies between the two calls that name the finished file and
// move it over the target: the complete new file then stays beside the old
// target under a hidden name. Those runs are counted and checked for that.
#include <algorithm>
#include <random>
#include <thread>

#include "faults/work.h"

namespace faults {
namespace {

// Under valgrind each run takes about a second, and under the address
// sanitizer about half of one, not a few milliseconds: the runs there are
// fewer. The plain build makes the full count.
int runs_per_command() {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int plain = 24;
#else
  constexpr int plain = 120;
#endif
  return under_valgrind() ? 5 : plain;
}

std::chrono::microseconds kill_after{0};

// Called by run_and_signal until true: waits the chosen moment once.
bool moment_reached(const std::string &) {
  std::this_thread::sleep_for(kill_after);
  return true;
}

TEST(Killed, AtRandomMomentsTheTargetIsOldOrNewAndAlone) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"signature", {"--sig", "t"}, "key text\n"},
      {"encryption", {"key.sig", "--create-user", "t", "--file", "big"}, ""},
      {"decryption", {"key.sig", "--user", "big.bin", "--file", "t"}, ""},
  };
  work w;
  write_file(w / "big", random_bytes(4 << 20, 12));
  ASSERT_EQ(run({"key.sig", "--create-user", "big.bin", "--file", "big"}, "", w.path).status, 0);
  std::mt19937 gen(2024);
  const int runs = runs_per_command();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The new target, and how long a whole run takes.
    write_file(w / "t", previous);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run(c.args, c.input, w.path).status, 0);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const std::string fresh = read_file(w / "t");
    const std::vector<std::string> names = list_dir(w.path);
    // From the start to a little past the end of a whole run.
    std::uniform_int_distribution<long> moment(0, whole.count() * 3 / 2);
    int old_kept = 0, new_in_place = 0, left_beside = 0;
    for (int i = 0; i < runs; ++i) {
      write_file(w / "t", previous);
      kill_after = std::chrono::microseconds(moment(gen));
      auto r = run_and_signal(c.args, c.input, w.path, SIGKILL, moment_reached);
      ASSERT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.status;
      const std::string now = read_file(w / "t");
      ASSERT_TRUE(now == previous || now == fresh) << "run " << i << ": the target holds " << now.size() << " bytes";
      (now == previous ? old_kept : new_in_place)++;
      for (const auto &name : list_dir(w.path)) {
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        // Killed between naming the finished file and moving it over the target.
        ASSERT_EQ(name[0], '.') << name;
        ASSERT_TRUE(now == previous && read_file(w / name) == fresh) << "run " << i << " left " << name;
        ::unlink((w / name).c_str());
        ++left_beside;
      }
    }
    std::printf("%s: %d runs, old target kept %d, new target %d, complete new file left beside the old %d\n", c.name,
                runs, old_kept, new_in_place, left_beside);
  }
}

}  // namespace
}  // namespace faults

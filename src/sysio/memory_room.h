// How much memory this process may still take: the machine's available
// memory, and what the memory cgroups it runs in still allow it. Pages on
// a memory file system count against both and cannot be pushed out without
// swap, so a process that fills one past its cgroup's limit is killed by
// the kernel, not refused.
#ifndef OSKEL_SYSIO_MEMORY_ROOM_H
#define OSKEL_SYSIO_MEMORY_ROOM_H

#include <cstdint>

namespace oskel {

// No bound known.
inline constexpr std::uint64_t memory_unbounded = UINT64_MAX;

// Where the figures are read from: the kernel's files, or a test's copies.
struct memory_sources {
  const char *meminfo = "/proc/meminfo";
  const char *self_cgroup = "/proc/self/cgroup";
  const char *mountinfo = "/proc/self/mountinfo";
};

// Memory the system could give without swapping (MemAvailable), in bytes;
// 0 when it does not say.
[[nodiscard]] std::uint64_t memory_available(const memory_sources &from = {});

// What the memory cgroups this process is in still let it take, in bytes:
// the least, from its own cgroup up to the top of the hierarchy it can
// see, of memory.max and memory.high less memory.current (cgroup v2) and of
// memory.limit_in_bytes less memory.usage_in_bytes (cgroup v1), 0 for one
// already at its limit; memory_unbounded where no cgroup sets a limit or
// none can be read.
[[nodiscard]] std::uint64_t cgroup_memory_left(const memory_sources &from = {});

}  // namespace oskel

#endif

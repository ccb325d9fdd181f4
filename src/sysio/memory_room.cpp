// The memory this process may still take. A cgroup's limits are read in
// the directory the cgroup file system shows it in: /proc/self/cgroup
// gives the cgroup's path from the root of its hierarchy, and the mount
// of that hierarchy in /proc/self/mountinfo the part of it that is
// visible and where (a container sees its own cgroup as the root, mounted
// either from the hierarchy's root inside a cgroup namespace or from the
// cgroup's own directory without one). Every cgroup on the way up limits
// the process too, so each one's room is read and the least is kept.
#include <climits>
#include <cstdio>
#include <cstring>

#include "sysio/memory_room.h"

namespace oskel {

namespace {

// The two versions of the cgroup file system and the files that give a
// cgroup's limits and use.
enum class cgroup_version { v1, v2 };

// The decimal digits at `text`, by hand: at least one, at most UINT64_MAX.
// Returns where they end, or nullptr.
const char *parse_digits(const char *text, std::uint64_t &value) {
  std::uint64_t v = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    if (v > (UINT64_MAX - digit) / 10) return nullptr;
    v = v * 10 + digit;
  }
  if (p == text) return nullptr;
  value = v;
  return p;
}

// A line of one amount, as the cgroup files hold it: digits, or "max"
// (cgroup v2's "no limit") as memory_unbounded. False for anything else.
bool parse_amount(const char *text, std::uint64_t &value) {
  if (std::strncmp(text, "max", 3) == 0 && (text[3] == '\n' || text[3] == '\0')) {
    value = memory_unbounded;
    return true;
  }
  const char *end = parse_digits(text, value);
  return end != nullptr && (*end == '\n' || *end == '\0');
}

// The amount in the file `name` of the directory `dir`; false where there
// is none (the root cgroup has no limit files) or it cannot be read.
bool read_amount(const char *dir, const char *name, std::uint64_t &value) {
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path)) return false;
  std::FILE *f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char line[64];
  const bool got = std::fgets(line, sizeof line, f) != nullptr && parse_amount(line, value);
  std::fclose(f);
  return got;
}

// What the cgroup in `dir` still allows: its lowest limit less its use;
// memory_unbounded where it has no limit or its files cannot be read.
std::uint64_t left_in(const char *dir, cgroup_version version) {
  std::uint64_t limit = memory_unbounded, used = 0;
  if (version == cgroup_version::v2) {
    std::uint64_t max = memory_unbounded, high = memory_unbounded;
    const bool has_max = read_amount(dir, "memory.max", max);
    const bool has_high = read_amount(dir, "memory.high", high);
    if (!has_max && !has_high) return memory_unbounded;
    limit = max < high ? max : high;
    if (!read_amount(dir, "memory.current", used)) return memory_unbounded;
  } else {
    if (!read_amount(dir, "memory.limit_in_bytes", limit)) return memory_unbounded;
    if (!read_amount(dir, "memory.usage_in_bytes", used)) return memory_unbounded;
  }
  if (limit == memory_unbounded) return memory_unbounded;
  return limit > used ? limit - used : 0;
}

// Turns the octal escapes mountinfo writes for spaces and the like
// ("\040") back into their bytes, in place.
void unescape(char *s) {
  char *to = s;
  for (const char *p = s; *p != '\0'; ++to) {
    if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
      *to = static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
      p += 4;
    } else {
      *to = *p++;
    }
  }
  *to = '\0';
}

// True when the comma-separated `list` holds `word`.
bool listed(const char *list, const char *word) {
  const std::size_t n = std::strlen(word);
  for (const char *p = list; *p != '\0';) {
    const char *end = std::strchr(p, ',');
    const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len == n && std::strncmp(p, word, n) == 0) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

// The path of the process's cgroup in the hierarchy of `version` (for v1,
// the one with the memory controller), from /proc/self/cgroup. False
// where it has none there.
bool own_cgroup(const memory_sources &from, cgroup_version version, char (&path)[PATH_MAX]) {
  std::FILE *f = std::fopen(from.self_cgroup, "re");
  if (f == nullptr) return false;
  bool found = false;
  char line[PATH_MAX + 256];
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    // hierarchy-ID:controller-list:cgroup-path
    char *first = std::strchr(line, ':');
    char *second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
    if (second == nullptr) continue;
    *first = '\0';
    *second = '\0';
    const bool wanted = version == cgroup_version::v2 ? std::strcmp(line, "0") == 0 && first[1] == '\0'
                                                      : listed(first + 1, "memory");
    if (!wanted) continue;
    char *cgroup = second + 1;
    cgroup[std::strcspn(cgroup, "\n")] = '\0';
    if (std::snprintf(path, sizeof path, "%s", cgroup) >= static_cast<int>(sizeof path)) continue;
    found = true;
  }
  std::fclose(f);
  return found;
}

// The directory in which the cgroup at `cgroup` (a path from its
// hierarchy's root) is seen, and the top of what is seen there, from a
// mount of that hierarchy whose root holds it. False where none does.
bool cgroup_dir(const memory_sources &from, cgroup_version version, const char *cgroup, char (&dir)[PATH_MAX],
                char (&top)[PATH_MAX]) {
  std::FILE *f = std::fopen(from.mountinfo, "re");
  if (f == nullptr) return false;
  bool found = false;
  char line[3 * PATH_MAX];
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    char *fields[6] = {};
    char *save = nullptr;
    int n = 0;
    for (char *w = strtok_r(line, " \n", &save); w != nullptr; w = strtok_r(nullptr, " \n", &save)) {
      if (n < 6)
        fields[n++] = w;
      else if (std::strcmp(w, "-") == 0)
        break;  // the optional fields end here
    }
    if (n < 6) continue;
    char *type = strtok_r(nullptr, " \n", &save);
    char *source = strtok_r(nullptr, " \n", &save);
    char *super = strtok_r(nullptr, " \n", &save);
    if (type == nullptr || source == nullptr) continue;
    if (version == cgroup_version::v2 ? std::strcmp(type, "cgroup2") != 0
                                      : std::strcmp(type, "cgroup") != 0 || super == nullptr || !listed(super, "memory"))
      continue;
    char *root = fields[3], *point = fields[4];
    unescape(root);
    unescape(point);
    // The cgroup's path below the mount's root.
    const std::size_t root_len = std::strcmp(root, "/") == 0 ? 0 : std::strlen(root);
    if (std::strncmp(cgroup, root, root_len) != 0 || (cgroup[root_len] != '/' && cgroup[root_len] != '\0')) continue;
    const char *below = cgroup + root_len;
    if (std::strcmp(below, "/") == 0) below = "";
    if (std::snprintf(dir, sizeof dir, "%s%s", point, below) >= static_cast<int>(sizeof dir)) continue;
    std::snprintf(top, sizeof top, "%s", point);
    found = true;
  }
  std::fclose(f);
  return found;
}

// The least room of the cgroups from the process's own up to the top of
// the hierarchy of `version`.
std::uint64_t left_along(const memory_sources &from, cgroup_version version) {
  char cgroup[PATH_MAX], dir[PATH_MAX], top[PATH_MAX];
  if (!own_cgroup(from, version, cgroup) || !cgroup_dir(from, version, cgroup, dir, top)) return memory_unbounded;
  std::uint64_t least = memory_unbounded;
  const std::size_t top_len = std::strlen(top);
  for (;;) {
    const std::uint64_t left = left_in(dir, version);
    if (left < least) least = left;
    // Up one level, never above the mount.
    char *slash = std::strrchr(dir, '/');
    if (std::strlen(dir) <= top_len || slash == nullptr || static_cast<std::size_t>(slash - dir) < top_len) break;
    *slash = '\0';
  }
  return least;
}

}  // namespace

std::uint64_t memory_available(const memory_sources &from) {
  std::uint64_t kib = 0;
  if (std::FILE *f = std::fopen(from.meminfo, "re")) {
    constexpr char key[] = "MemAvailable:";
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, key, sizeof key - 1) != 0) continue;
      const char *p = line + sizeof key - 1;
      while (*p == ' ') ++p;
      std::uint64_t v = 0;
      const char *end = parse_digits(p, v);
      if (end != nullptr && std::strncmp(end, " kB", 3) == 0) kib = v;
      break;
    }
    std::fclose(f);
  }
  return kib <= UINT64_MAX / 1024 ? kib * 1024 : memory_unbounded;
}

std::uint64_t cgroup_memory_left(const memory_sources &from) {
  const std::uint64_t v2 = left_along(from, cgroup_version::v2);
  const std::uint64_t v1 = left_along(from, cgroup_version::v1);
  return v2 < v1 ? v2 : v1;
}

}  // namespace oskel

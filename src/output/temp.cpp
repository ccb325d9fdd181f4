// The result's own file in the target's directory, and its hidden name
// where it has to have one.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "output/temp.h"
#include "sysio/cleanup_registry.h"
#include "sysio/signals.h"

namespace oskel {

// "." + name + "." + six random characters, the name cut short where needed
// so that it fits in a directory entry.
void fresh_name(const char *name, char (&out)[NAME_MAX + 1]) {
  static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[6] = {};
  if (::getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // No entropy yet at boot: the exclusive creation still keeps it safe.
    unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761u ^ reinterpret_cast<unsigned long>(&r);
    for (auto &c : r) c = static_cast<unsigned char>(mix >>= 5);
  }
  constexpr int room = NAME_MAX - static_cast<int>(sizeof "..XXXXXX" - 1);
  std::snprintf(out, sizeof out, ".%.*s.%c%c%c%c%c%c", room, name, letters[r[0] % 62], letters[r[1] % 62],
                letters[r[2] % 62], letters[r[3] % 62], letters[r[4] % 62], letters[r[5] % 62]);
}

// The result's file in the target's directory: unnamed where the file system
// has them, else (where `named` allows) a hidden name registered for
// removal. Either is 0600 and the caller's. Returns -1 with errno set when
// the directory takes no new file.
int create_temp(out_file &out, bool named) {
  int fd = ::openat(out.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) || !named) return fd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fresh_name(out.name, out.temp);
    // No signal may come between the file's creation and its registration
    // for removal, or it would stay behind.
    signals_blocked held;
    fd = ::openat(out.dir, out.temp, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      cleanup::add_temp(out.dir, out.temp);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  int saved = errno;
  out.temp[0] = '\0';
  errno = saved;
  return -1;
}

// Removes the named temporary file, where there is one. Returns 0, or 1
// when it could not be removed.
int drop_temp(out_file &out) {
  if (out.temp[0] == '\0') return 0;
  signals_blocked held;
  int failed = ::unlinkat(out.dir, out.temp, 0) != 0 && errno != ENOENT;
  cleanup::remove_temp(out.temp);
  out.temp[0] = '\0';
  return failed;
}

}  // namespace oskel

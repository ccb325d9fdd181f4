// Replacing a target: the output file of a command, which takes its target's
// place only once it is complete, or writes a target that is no regular file
// directly.
#ifndef OSKEL_SYSIO_OUTPUT_H
#define OSKEL_SYSIO_OUTPUT_H

#include <sys/types.h>

#include <climits>
#include <cstddef>

namespace oskel {

// An output file. A regular target (or a path that does not exist yet) is
// bound once, at out_open, by the kernel's own rules: the kernel resolves
// the path (a link it refuses to follow, such as another user's link in a
// sticky directory under fs.protected_symlinks, is refused), its directory
// is opened, and an existing file, which must be the very file the kernel
// found, is opened for writing relative to it (in a sticky directory as for
// creation, so that fs.protected_regular refuses another user's file there).
// Every later step works on those descriptors and the final name, so a name
// swapped during the run is never followed. The result is written to an
// unnamed file in that directory, 0600 and the caller's, and takes the
// target's place only at out_commit; only then does it get the old file's
// mode, owner, group, ACL and extended attributes. Where a new file cannot
// stand for the old one (more links, an owner the caller cannot give, an
// attribute that cannot be copied, an append-only directory, a sticky one
// that would refuse the rename), the finished result is copied into the
// existing file instead; that choice is made at out_open and an error at
// commit never changes it. Any other target (a terminal, a pipe, /dev/null,
// a file open as standard output, a descriptor passed by name as /dev/fd/N)
// is written directly, where that descriptor writes. A symbolic link that
// is the target at the start is followed to its file, where the kernel
// follows it. Destroying an uncommitted out_file removes its temporary file.
struct out_file {
  int fd = -1;           // where the bytes go: the temporary file, or a direct target
  int dir = -1;          // the target's directory
  int target = -1;       // an existing target, open for writing
  bool direct = false;   // written in place, not through a temporary file
  bool existed = false;  // a regular target existed: its mode, owner and attributes are kept
  bool regular = false;  // dev and ino identify a regular target (named or direct)
  bool in_place = false; // the result is copied into the existing target at commit
  bool durable = false;  // flushed to the disk before it replaces the target
  bool append_only = false;  // the directory lets names be added, never removed or replaced
  dev_t dev = 0;         // identity of the existing target
  ino_t ino = 0;
  char name[NAME_MAX + 1] = {};  // the target's name in `dir`
  char temp[NAME_MAX + 1] = {};  // a named temporary file in `dir`, where unnamed ones are not had

  out_file() = default;
  out_file(const out_file &) = delete;
  out_file &operator=(const out_file &) = delete;
  ~out_file();
};

// Prepares `out` for `path`. Returns 0, or 1 when the path is absent, names
// a directory, or cannot be written.
[[nodiscard]] int out_open(out_file &out, const char *path);
// Appends bytes. Returns 0, or 1 on a write error.
[[nodiscard]] int out_write(out_file &out, const void *buf, std::size_t n);
// Writes bytes at an offset of the temporary file (not for direct targets).
[[nodiscard]] int out_pwrite(out_file &out, const void *buf, std::size_t n, off_t offset);
// Closes the file and puts it in the target's place. Returns 0, or 1 on
// failure, in which case the target is left as it was.
[[nodiscard]] int out_commit(out_file &out);
// Closes the file and removes the temporary file; the target is untouched.
void out_discard(out_file &out);
// True when the target is the regular file open as `fd`.
bool out_is_file(const out_file &out, int fd);
// For an input `fd` of the command: when it is the target, a named target
// is flushed to the disk before it replaces the input (it is the only copy
// of the data), and a target written directly (through standard output or
// error) is refused, since writing it would feed the input without end.
// Returns 0, or 1 when refused.
[[nodiscard]] int out_check_input(out_file &out, int fd);

}  // namespace oskel

#endif

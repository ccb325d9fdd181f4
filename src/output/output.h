// Replacing a target: the output file of a command, which takes its target's
// place only once it is complete, or writes a target that is no regular file
// directly.
#ifndef OSKEL_OUTPUT_OUTPUT_H
#define OSKEL_OUTPUT_OUTPUT_H

#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace oskel {

// How a result takes its target's place, chosen once at out_open; an error
// at commit never selects another.
enum class out_mode {
  direct,     // written where the target's descriptor writes: a terminal, a pipe, /dev/null,
              // the file standard output is open on, a descriptor passed by name (/dev/fd/N)
  create,     // a new file in the target's directory, which takes the free name at commit
  replace,    // a new file renamed over the existing target at commit, with its attributes
  copy_into,  // the finished result copied into the existing target, which keeps its inode
};

// An output file: its target bound once, at out_open, and the result in a
// file of its own until out_commit puts it in the target's place (the way
// it is done, and why, is described at the top of output.cpp). Destroying
// an uncommitted out_file removes its temporary file; the target stays as
// it was.
struct out_file {
  out_mode mode = out_mode::create;
  int fd = -1;           // where the bytes go: the result's own file, or a direct target
  int dir = -1;          // the target's directory
  int target = -1;       // an existing target, open for writing
  bool regular = false;  // dev and ino identify a regular target (named or direct)
  std::atomic<std::uint64_t> unsent{0};  // bytes written since the last write-back was started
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

// True when the target is an existing regular file that the result takes
// the place of (replace or copy_into).
inline bool out_existed(const out_file &out) {
  return out.mode == out_mode::replace || out.mode == out_mode::copy_into;
}

// Prepares `out` for `path`. Returns 0, or 1 when the path is absent, names
// a directory, or cannot be written.
[[nodiscard]] int out_open(out_file &out, const char *path);
// Appends bytes. Returns 0, or 1 on a write error.
[[nodiscard]] int out_write(out_file &out, const void *buf, std::size_t n);
// Writes bytes at an offset of the temporary file (not for direct targets).
[[nodiscard]] int out_pwrite(out_file &out, const void *buf, std::size_t n, off_t offset);
// Closes the file and puts it in the target's place, its bytes on the disk
// before any step gives it the target's name, and the name on the disk
// before it returns 0. Returns 0, or 1 on failure, in which case the target
// holds its complete old bytes, or the complete new ones where only a step
// after the rename failed (the old file's attributes, the final flush);
// never a mix of the two.
[[nodiscard]] int out_commit(out_file &out);
// Closes the file and removes the temporary file; the target is untouched.
void out_discard(out_file &out);
// True when the target is the regular file open as `fd`.
bool out_is_file(const out_file &out, int fd);
// For an input `fd` of the command: when it is the target, a target
// written directly (through standard output or error) is refused, since
// writing it would feed the input without end. Returns 0, or 1 when
// refused.
[[nodiscard]] int out_check_input(out_file &out, int fd);

}  // namespace oskel

#endif

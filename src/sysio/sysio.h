// System input and output shared by the commands: input files, output files
// that replace their target only when complete, console input, the standard
// descriptors, and (in scope.h) the guards that undo what a command set up:
// hidden terminal entry, signal handling, wiped secrets.
#ifndef OSKEL_SYSIO_H
#define OSKEL_SYSIO_H

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sysio/scope.h"

namespace oskel {

// True when the two describe one file: the same device and inode.
bool same_file(const struct stat &a, const struct stat &b);

// Opens `path` for reading. Returns the descriptor, or -1 when the path is
// absent, cannot be opened, or names a directory.
[[nodiscard]] int open_input(const char *path);

// Reads until `n` bytes or the end of the input. Returns the count read, or
// -1 on a read error.
[[nodiscard]] long long read_full(int fd, void *buf, std::size_t n);

// Writes all `n` bytes. Returns 0, or 1 on a write error.
[[nodiscard]] int write_full(int fd, const void *buf, std::size_t n);

// Enlarges the pipe or FIFO `fd` is on to hold `bytes` (at most the size the
// system lets any user ask for), so that a block crosses it in one write
// and one wake-up; any other descriptor, or a pipe already that large or
// that the system will not enlarge, is left as it is.
void widen_pipe(int fd, std::size_t bytes);

// Copies `n` bytes of the file `from`, from `offset`, to the descriptor
// `to` within the kernel: into a pipe, the file's pages are handed over
// without being copied. Returns 0, 1 on a read or write error, or 2 when
// the kernel cannot copy between these two, before any byte was copied.
[[nodiscard]] int send_file(int from, off_t offset, std::uint64_t n, int to);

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
  mode_t mode = 0;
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

// An unnamed temporary file in TMPDIR (removed by the system once closed).
// Returns the descriptor, or -1.
[[nodiscard]] int open_spool();

// The unnamed file that holds a result until what goes before it is known,
// written from its start: in TMPDIR when that is set; else on the memory
// file system /dev/shm when /tmp is on a disk and /dev/shm has room (its
// free room, and at most half of the memory available); else in /tmp. A
// spool in memory that outgrows that room, or finds the file system full,
// moves what it holds to /tmp and goes on there, so that a long input is
// never lost to it.
struct spool {
  int fd = -1;
  std::uint64_t size = 0;  // bytes written
  std::uint64_t room = 0;  // in memory: what it may take there; else 0
  spool() = default;
  spool(const spool &) = delete;
  spool &operator=(const spool &) = delete;
  ~spool();
};
// Returns 0, or 1 when no spool can be had.
[[nodiscard]] int spool_open(spool &s);
// Appends `n` bytes. Returns 0, or 1 on a write error.
[[nodiscard]] int spool_write(spool &s, const void *buf, std::size_t n);

// Console input, read byte by byte from standard input so that an answer
// takes exactly its own bytes. Once the input has ended (or cannot be read),
// every later read through the same console_input ends at once. Given
// `bytes`, the answers are read from those instead, with no system call and
// as from a pipe: the dialogues' reading rules over a buffer.
struct console_input {
  bool ended = false;
  bool mid_line = false;  // the last byte taken was not a newline
  const unsigned char *bytes = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;  // the next byte of `bytes`
};
// The next byte of the input, or -1 at its end.
int console_getc(console_input &in);
// True when the input is standard input and a terminal: one typed line is
// one answer there.
bool console_at_terminal(const console_input &in);
// At a terminal, drops what is left of the line the last byte was taken
// from (the rest of an answer that was too long or mistyped), so that it
// reaches neither the next prompt nor whatever reads the terminal next: a
// shell would show it and run it as a command. Lines typed ahead stay; a
// pipe or file is left as it is.
void console_finish_line(console_input &in);
// Puts one byte back, where the next read of the input (for standard
// input, the module's or the host's) finds it first.
void console_unget(console_input &in, int c);

// Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null, so
// that no file opened later takes its place, and remembers it as closed for
// as long as it holds that /dev/null. Returns 0, or 1 when one stays closed.
[[nodiscard]] int open_standard_descriptors();
// True when `fd` is 0, 1 or 2 and was closed when the command started: it
// holds the /dev/null open_standard_descriptors put there.
bool closed_at_start(int fd);
// Where prompts, error lines and the newline after a hidden entry go:
// standard output, or standard error while a command's target is standard
// output (command_streams).
std::FILE *message_stream();

// The descriptor of this process a path spells: 0, 1 or 2 for /dev/stdin,
// /dev/stdout and /dev/stderr, N for /dev/fd/N, /proc/self/fd/N,
// /proc/thread-self/fd/N, /proc/PID/fd/N and /proc/PID/task/TID/fd/N with
// this process's PID and this thread's TID; or -1 for any other path.
int descriptor_named(const char *path);
// True when `path` spells a descriptor of this or any other process in the
// same ways (/proc/PID/fd/N of another PID too). Such a path is a link that
// only the kernel follows to its file: its text is no name to write by.
bool names_descriptor(const char *path);
// True when `path` must not be opened, as an output when `output` is set,
// else as an input: it spells a standard descriptor that was closed at the
// start (closed_at_start), or it is the pipe or FIFO of a standard stream
// used the other way round, standard input as an output or standard output
// or error as an input. Writing into the program's own input or reading its
// own output would wait for ever.
bool standard_path_refused(const char *path, bool output);
// True when `path` names the file open as standard output (/dev/stdout,
// /dev/fd/1, or the very file or pipe descriptor 1 is on).
bool names_standard_output(const char *path);
// True when `fd`, opened from `path`, reads the same stream of bytes as
// standard input (its pipe or terminal, or a file redirected to it and read
// through it), so that what one of them reads is gone for the other.
bool shares_standard_input(const char *path, int fd);

}  // namespace oskel

#endif

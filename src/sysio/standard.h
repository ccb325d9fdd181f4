// The standard descriptors of a command: closed ones reopened, the paths
// that lead to them, and the stream its messages go to.
#ifndef OSKEL_SYSIO_STANDARD_H
#define OSKEL_SYSIO_STANDARD_H

#include <sys/stat.h>

#include <cstdio>

namespace oskel {

// Set up at the entry of each command, for its length: reopens closed
// standard descriptors on /dev/null, and sends the command's messages to
// standard error when `target` is standard output, so that standard output
// carries only the target's bytes. `ok` is false when a closed standard
// descriptor could not be reopened.
struct command_streams {
  std::FILE *previous;
  bool ok;
  explicit command_streams(const char *target);
  command_streams(const command_streams &) = delete;
  command_streams &operator=(const command_streams &) = delete;
  ~command_streams();
};

// Where prompts, error lines and the newline after a hidden entry go:
// standard output, or standard error while a command's target is standard
// output (command_streams).
std::FILE *message_stream();

// Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null, so
// that no file opened later takes its place, and remembers it as closed for
// as long as it holds that /dev/null. Returns 0, or 1 when one stays closed.
[[nodiscard]] int open_standard_descriptors();
// True when `fd` is 0, 1 or 2 and was closed when the command started: it
// holds the /dev/null open_standard_descriptors put there.
bool closed_at_start(int fd);

// True when the two describe one file: the same device and inode.
bool same_file(const struct stat &a, const struct stat &b);

// The descriptor of this process a path leads to: N when the kernel
// resolves it to entry N of this process's (or one of its threads')
// descriptor table in /proc, however it is spelled and through whatever
// links (/dev/stdout, /dev/fd/1, //dev/./stdout, /proc/PID/fd/1, a link to
// any of them); or -1 for any other path.
int descriptor_named(const char *path);
// Before a command opens `path`: where the descriptors open at the start
// could not be read from /proc/self/fd, they are read from the descriptor
// table `path` leads to, if it is this process's, on whatever proc it is
// mounted. Without either, a path that leads to a descriptor above 2 is
// refused (standard_path_refused).
void note_descriptors_through(const char *path);
// True when `path` leads in the same way to an entry of any process's
// descriptor table (another process's too). Such an entry is a link that
// only the kernel follows to its file: its text is no name to write by.
bool names_descriptor(const char *path);
// True when `path` must not be opened, as an output when `output` is set,
// else as an input: it leads to a standard descriptor that was closed at the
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

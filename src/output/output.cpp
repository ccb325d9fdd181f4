// Output files that replace their target only when they are complete, and
// faithfully. How the target is bound and the way chosen: bind.cpp.
//
// The result goes to an unnamed file in the target's directory (O_TMPFILE), mode
// 0600 and the caller's; at commit it is linked to a fresh hidden name and
// renamed over the target, the only moment it has a name of its own, and
// only then, through its descriptor, takes the old file's owner, group,
// mode, ACL and extended attributes. Its bytes are on the disk before the
// first name step, and the directory after the last, so that a power loss
// at any moment leaves the old file or the complete new one, never a name
// on a short file. Where the file system has no unnamed
// files, a hidden named file (0600, the caller's) takes its place and is
// unlinked on failure and by the signal handlers.
//
// A target that is not a regular file (a terminal, a pipe, /dev/null), the
// file standard output or error is open on, or a descriptor the caller
// passed by name (/dev/fd/N), is written directly.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/attributes.h"
#include "output/bind.h"
#include "output/direct_target.h"
#include "output/output.h"
#include "output/temp.h"
#include "sysio/cleanup_registry.h"
#include "sysio/io.h"
#include "sysio/signals.h"
#include "sysio/standard.h"
#include "sysio/room.h"
#include "sysio/secrets.h"
#include "sysio/spool.h"
#include "sysio/unbroken.h"

namespace oskel {

namespace {

// Bytes written to a result between two starts of its write-back.
constexpr std::uint64_t writeback_step = std::uint64_t{8} << 20;

// Copies the finished result into the existing target, which keeps its
// inode and so every name, owner and attribute. The room is reserved before
// the first byte is overwritten; a signal waits until the copy is done.
int copy_into_target(out_file &out) {
  struct stat st;
  if (::fstat(out.fd, &st) != 0) return 1;
  const off_t size = st.st_size;
  block_buffer buf(block_size);
  if (!buf.data) return 1;
  signals_blocked held;
  if (room_to_overwrite(out.target, size) != 0) return 1;
  if (copy_range(out.fd, 0, out.target, 0, static_cast<std::uint64_t>(size), buf) != 0) return 1;
  if (::ftruncate(out.target, size) != 0) return 1;
  return ::fdatasync(out.target) != 0 ? 1 : 0;
}

// The name steps of a commit, run by take_names where no kill of the
// program can part them (run_unbroken), and all they need made before.
struct name_steps {
  out_file *out;
  char fresh[NAME_MAX + 1];  // a hidden name for the unnamed result
  char proc[32];             // the result's descriptor as a path in /proc
  attribute_room room;       // for a replacement
};

// What take_names reports.
enum : int {
  names_taken = 0,       // the result has the target's name (and its attributes)
  names_refused = 1,     // a step failed with the target as it was
  fresh_taken = 2,       // the hidden name was another file's: try another
  attributes_lost = 3,   // the result has the target's name, not all its attributes
};

// Gives the finished unnamed file the name `name` in the directory; fails
// with EEXIST where the name is taken.
int link_as(const name_steps &steps, const char *name) {
  const out_file &out = *steps.out;
  if (::linkat(out.fd, "", out.dir, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return 1;
  // Older systems let only the privileged link by descriptor.
  return ::linkat(AT_FDCWD, steps.proc, out.dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : 1;
}

// Puts the finished file in the target's place by a rename, and then gives
// a replacement the old file's owner, group, mode and attributes through
// its descriptor. An unnamed result is first linked to the hidden name
// `fresh`, which goes again if the rename fails. Takes no lock and
// allocates nothing (run_unbroken).
int take_names(void *arg) {
  name_steps &steps = *static_cast<name_steps *>(arg);
  const out_file &out = *steps.out;
  const bool named = out.temp[0] != '\0';
  const char *from = out.temp;
  if (!named) {
    if (link_as(steps, steps.fresh) != 0) return errno == EEXIST ? fresh_taken : names_refused;
    from = steps.fresh;
  }
  if (::renameat(out.dir, from, out.dir, out.name) != 0) {
    // The name of its own goes again (a named temporary goes at discard).
    if (!named) {
      [[maybe_unused]] int removed = ::unlinkat(out.dir, steps.fresh, 0);
    }
    return names_refused;
  }
  if (out.mode != out_mode::replace) return names_taken;
  // The old file, still open, lends what it had besides its bytes. Up to
  // now the new file was the caller's alone.
  struct stat old;
  return ::fstat(out.target, &old) == 0 && copy_attributes(out.target, out.fd, old, steps.room) == 0
             ? names_taken
             : attributes_lost;
}

// After a child that took the names was lost: the hidden name goes where it
// still names the result; whether the target has it is not known.
void forget_fresh(const name_steps &steps) {
  const out_file &out = *steps.out;
  struct stat named, own;
  if (::fstatat(out.dir, steps.fresh, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(out.fd, &own) == 0 &&
      same_file(named, own)) {
    [[maybe_unused]] int removed = ::unlinkat(out.dir, steps.fresh, 0);
  }
}

// Flushes what a name step changed. A directory open only as a path
// (EBADF), or a file system that cannot flush (EINVAL, EROFS), is no error.
int flush_after_naming(int fd) {
  return ::fsync(fd) != 0 && errno != EBADF && errno != EINVAL && errno != EROFS ? 1 : 0;
}

// Puts the finished file in the target's place (take_names). Between the
// link and the rename the result has a name of its own, and between the
// rename and its attributes the target is the caller's alone: the steps run
// where neither a caught signal nor a kill of the program parts them, and a
// file system that waits for its journal in each (a dirsync or sync mount)
// leaves no moment between them to fall in. Returns 0, or 1: with the
// target as it was when the flush, the link or the rename failed, nothing
// of the result left behind where it could be removed; with the whole
// result in the target's place when only a step after the rename failed.
int rename_over(out_file &out) {
  // Every byte reaches the disk before any step names the file. A journal
  // that commits the name first records it over blocks still unwritten: a
  // power loss then leaves the target's name on zeros or on a short file,
  // with the old file gone. The flush also makes the name steps quick on
  // file systems that would write the data inside them.
  if (::fdatasync(out.fd) != 0) return 1;
  const bool named = out.temp[0] != '\0';
  name_steps steps{};
  steps.out = &out;
  std::snprintf(steps.proc, sizeof steps.proc, "/proc/self/fd/%d", out.fd);
  if (out.mode == out_mode::replace && make_attribute_room(steps.room) != 0) return 1;
  int taken = fresh_taken;
  {
    // A caught signal waits, too, until a named temporary is known to be
    // gone.
    signals_blocked held;
    // A new target takes its name in one step, which no kill can part: a
    // link, or the rename of a named result. Only where the name was taken
    // meanwhile is the result renamed over it as a replacement is (in an
    // append-only directory it could not be taken back).
    if (out.mode == out_mode::create) {
      if (named)
        taken = take_names(&steps);
      else if (link_as(steps, out.name) == 0)
        taken = names_taken;
      else if (errno != EEXIST || out.append_only)
        taken = names_refused;
    }
    for (int attempt = 0; attempt < 100 && taken == fresh_taken; ++attempt) {
      fresh_name(out.name, steps.fresh);
      taken = run_unbroken(take_names, &steps);
    }
    if (taken == unbroken_lost && !named) forget_fresh(steps);
    if (taken != names_taken && taken != attributes_lost) return 1;
    if (named) {
      cleanup::remove_temp(out.temp);
      out.temp[0] = '\0';
    }
  }
  int failed = taken == attributes_lost ? 1 : 0;
  // The directory entry, too, must reach the disk for the new file to be the
  // one found after a crash, and a replaced file's owner and mode with it.
  // An error there fails the command, although the name stands and the
  // target holds the whole result: the caller cannot count on it surviving
  // a crash.
  if (flush_after_naming(out.dir) != 0) failed = 1;
  if (out.mode == out_mode::replace && flush_after_naming(out.fd) != 0) failed = 1;
  return failed;
}

// Starts the write-back of what the result holds so far once another
// writeback_step bytes have been written to it, so that the flush before
// its name steps finds little left to write. Not for a result that is only
// copied into its target (the target is flushed), nor for one written
// directly. Any error shows again at the flush.
void start_writeback(out_file &out, std::size_t n) {
  if (out.mode != out_mode::create && out.mode != out_mode::replace) return;
  if (out.unsent.fetch_add(n, std::memory_order_relaxed) + n < writeback_step) return;
  out.unsent.store(0, std::memory_order_relaxed);
  [[maybe_unused]] int started = ::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void close_fd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The result's own file, beside the target or, where its directory takes no
// new file but the target exists, in TMPDIR. Returns 0 or 1.
int open_result(out_file &out) {
  out.fd = create_temp(out, !out.append_only);
  if (out.fd < 0) {
    // A directory that takes no new file still lets an existing file be
    // rewritten: the result waits in TMPDIR.
    if (out.mode == out_mode::create) return 1;
    out.fd = open_spool();
    if (out.fd < 0) return 1;
    out.mode = out_mode::copy_into;
    return 0;
  }
  // Owner-only whatever the umask, until the result holds the target's name;
  // a file that shows no group or other bit needs no step that failed, and
  // one on a file system without modes cannot take it (give_mode).
  struct stat st;
  if (give_mode(out.fd, 0600) != 0 && (::fstat(out.fd, &st) != 0 || (st.st_mode & 077) != 0)) return 1;
  // A result copied into the target needs no name of its own: a named one
  // goes at once, so that no kill can leave it.
  if (out.mode == out_mode::copy_into && drop_temp(out) != 0) return 1;
  return 0;
}

}  // namespace

int out_open(out_file &out, const char *path) {
  if (path == nullptr || path[0] == '\0') return 1;
  // A standard stream closed at the start, or the pipe standard input reads.
  if (standard_path_refused(path, true)) return 1;
  struct stat st;
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 1;
    if (const int direct = open_written_directly(out, path, st); direct >= 0) return direct;
  } else if (errno != ENOENT && errno != ENAMETOOLONG) {
    return 1;
  } else if (names_descriptor(path)) {
    return 1;  // no such descriptor: its number is no name to create
  }
  if (bind_target(out, path, st) != 0) return 1;
  return open_result(out);
}

int out_write(out_file &out, const void *buf, std::size_t n) {
  if (out.fd < 0) return 1;
  // Written directly, the bytes must follow what standard output already holds.
  if (out.mode == out_mode::direct) std::fflush(stdout);
  if (write_full(out.fd, buf, n) != 0) return 1;
  start_writeback(out, n);
  return 0;
}

int out_pwrite(out_file &out, const void *buf, std::size_t n, off_t offset) {
  if (out.fd < 0 || out.mode == out_mode::direct) return 1;
  if (pwrite_full(out.fd, buf, n, offset) != 0) return 1;
  start_writeback(out, n);
  return 0;
}

int out_commit(out_file &out) {
  if (out.fd < 0) return 1;
  int failed = 0;
  if (out.mode == out_mode::direct) {
    failed = ::close(out.fd) != 0;
    out.fd = -1;
    return failed;
  }
  // The way was chosen at out_open; a failure here never selects the other.
  if (out.mode == out_mode::copy_into && open_for_copy(out) != 0) failed = 1;
  if (failed == 0) failed = out.mode == out_mode::copy_into ? copy_into_target(out) : rename_over(out);
  if (drop_temp(out) != 0) failed = 1;
  out_discard(out);
  return failed;
}

void out_discard(out_file &out) {
  close_fd(out.fd);
  // After a failure there is nothing more to report than the failure.
  [[maybe_unused]] int kept = drop_temp(out);
  close_fd(out.target);
  close_fd(out.dir);
}

bool out_is_file(const out_file &out, int fd) {
  struct stat st;
  return out.regular && fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == out.dev && st.st_ino == out.ino;
}

int out_check_input(out_file &out, int fd) {
  return out_is_file(out, fd) && out.mode == out_mode::direct ? 1 : 0;
}

out_file::~out_file() { out_discard(*this); }

}  // namespace oskel

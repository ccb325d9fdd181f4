// Loaded with LD_PRELOAD into the program under test: makes chosen system
// calls fail with a chosen error. OSKEL_FAIL lists them as name=errno,
// separated by commas ("fdatasync=5,fallocate=95"); every call of a named
// function fails, the others go through to the C library. "tmpfile" stands
// for the opening of an unnamed file (O_TMPFILE), as on a file system that
// has none. "populate_ignored=1" makes madvise(MADV_POPULATE_WRITE) do
// nothing and succeed, as an emulator that takes it for a hint does.
// "cpus=N" makes sched_getaffinity() report N CPUs (at most as many as
// the set holds), so that the program starts as many workers as on a
// machine with N, whatever this one has.
// "kill_after_link=SIG" sends SIG to the program right after a link to a
// hidden name (one that begins with a dot) has been made, and
// "kill_after_rename=SIG" right after a rename; with "kill_job=1" the
// program is made a job of its own (a process group, as a shell makes it)
// and the whole job is sent it. The call then waits a moment, long enough
// for the signal to end the process it was sent to.
//
// Each call is defined under both of the C library's names, the one with
// the 32-bit offsets and the one with 64-bit ones, so the shim is built
// without 64-bit offsets: the headers would otherwise turn the first name
// into the second.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The errno the call `name` is to fail with, or 0.
int failure_for(const char *name) {
  const char *list = std::getenv("OSKEL_FAIL");
  const std::size_t len = std::strlen(name);
  for (const char *p = list; p != nullptr && *p != '\0';) {
    if (std::strncmp(p, name, len) == 0 && p[len] == '=') return std::atoi(p + len + 1);
    p = std::strchr(p, ',');
    if (p != nullptr) ++p;
  }
  return 0;
}

template <typename F>
F next(const char *name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The mode argument of an opening that may create a file.
mode_t mode_of(int flags, va_list ap) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

bool unnamed_refused(int flags, int &e) {
  e = (flags & O_TMPFILE) == O_TMPFILE ? failure_for("tmpfile") : 0;
  return e != 0;
}

// The program the shim was loaded into, as it started.
pid_t program = 0;

__attribute__((constructor)) void note_program() {
  program = ::getpid();
  if (failure_for("kill_job") != 0) ::setpgid(0, 0);
}

// Sends the signal that `knob` names, if any, to the program or its job, and
// waits for it to act.
void kill_after(const char *knob) {
  const int sig = failure_for(knob);
  if (sig == 0) return;
  ::kill(failure_for("kill_job") != 0 ? -program : program, sig);
  const struct timespec moment = {0, 300 * 1000 * 1000};
  ::nanosleep(&moment, nullptr);
}

bool hidden_name(const char *path) {
  const char *base = std::strrchr(path, '/');
  return (base != nullptr ? base + 1 : path)[0] == '.';
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (int e; unnamed_refused(flags, e)) return errno = e, -1;
  return next<int (*)(const char *, int, ...)>("open")(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (int e; unnamed_refused(flags, e)) return errno = e, -1;
  return next<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (int e; unnamed_refused(flags, e)) return errno = e, -1;
  return next<int (*)(int, const char *, int, ...)>("openat")(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (int e; unnamed_refused(flags, e)) return errno = e, -1;
  return next<int (*)(int, const char *, int, ...)>("openat64")(dir, path, flags, mode);
}

int fdatasync(int fd) {
  if (int e = failure_for("fdatasync")) return errno = e, -1;
  return next<int (*)(int)>("fdatasync")(fd);
}

int fsync(int fd) {
  if (int e = failure_for("fsync")) return errno = e, -1;
  return next<int (*)(int)>("fsync")(fd);
}

int madvise(void *addr, std::size_t len, int advice) {
  if (int e = failure_for("madvise")) return errno = e, -1;
  // As an emulator may: the request to make pages present taken for a hint.
  if (advice == 23 /* MADV_POPULATE_WRITE */ && failure_for("populate_ignored") != 0) return 0;
  return next<int (*)(void *, std::size_t, int)>("madvise")(addr, len, advice);
}

int sched_getaffinity(pid_t pid, std::size_t size, cpu_set_t *set) {
  const int r = next<int (*)(pid_t, std::size_t, cpu_set_t *)>("sched_getaffinity")(pid, size, set);
  const int cpus = failure_for("cpus");
  if (r != 0 || cpus <= 0) return r;
  CPU_ZERO_S(size, set);
  for (int i = 0; i < cpus && static_cast<std::size_t>(i) < size * 8; ++i) CPU_SET_S(i, size, set);
  return 0;
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  if (int e = failure_for("fallocate")) return errno = e, -1;
  return next<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, offset, len);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t len) {
  if (int e = failure_for("fallocate")) return errno = e, -1;
  return next<int (*)(int, int, off64_t, off64_t)>("fallocate64")(fd, mode, offset, len);
}

int linkat(int olddir, const char *oldpath, int newdir, const char *newpath, int flags) {
  if (int e = failure_for("linkat")) return errno = e, -1;
  const int r =
      next<int (*)(int, const char *, int, const char *, int)>("linkat")(olddir, oldpath, newdir, newpath, flags);
  if (r == 0 && hidden_name(newpath)) kill_after("kill_after_link");
  return r;
}

int unlinkat(int dir, const char *path, int flags) {
  if (int e = failure_for("unlinkat")) return errno = e, -1;
  return next<int (*)(int, const char *, int)>("unlinkat")(dir, path, flags);
}

int renameat(int olddir, const char *oldpath, int newdir, const char *newpath) {
  if (int e = failure_for("renameat")) return errno = e, -1;
  const int r = next<int (*)(int, const char *, int, const char *)>("renameat")(olddir, oldpath, newdir, newpath);
  if (r == 0) kill_after("kill_after_rename");
  return r;
}

ssize_t sendfile(int out, int in, off_t *at, size_t n) {
  if (int e = failure_for("sendfile")) return errno = e, -1;
  return next<ssize_t (*)(int, int, off_t *, size_t)>("sendfile")(out, in, at, n);
}

ssize_t sendfile64(int out, int in, off64_t *at, size_t n) {
  if (int e = failure_for("sendfile")) return errno = e, -1;
  return next<ssize_t (*)(int, int, off64_t *, size_t)>("sendfile64")(out, in, at, n);
}

}  // extern "C"

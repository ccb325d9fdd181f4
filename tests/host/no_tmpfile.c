/* Stands in for a file system without unnamed temporary files: while
 * oskel_test_refuse_tmpfile is set, openat refuses O_TMPFILE as such a file
 * system does (EOPNOTSUPP), so an output takes a named temporary file beside
 * its target. Every other call goes to the system unchanged. Linked into a
 * program, this openat is the one the module calls. */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

int oskel_test_refuse_tmpfile;

int openat(int dir, const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  if (oskel_test_refuse_tmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return (int)syscall(SYS_openat, dir, path, flags, mode);
}

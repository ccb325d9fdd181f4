/* Runs a command as on an older kernel and on file systems without the
 * newer calls: a seccomp filter, inherited by every process the command
 * starts, refuses
 *   - every system call newer than Linux 4.18 (clone3, openat2,
 *     close_range, faccessat2, pidfd_*, io_uring_*, the 64-bit time calls
 *     of 32-bit architectures, ...) with ENOSYS, as 4.18 does;
 *   - madvise() advice newer than 4.18 (MADV_COLD, MADV_PAGEOUT,
 *     MADV_POPULATE_READ and _WRITE, ...) with EINVAL, as 4.18 does;
 *   - and each call the program can do without, as a kernel or a file
 *     system without it would: statx, copy_file_range and sync_file_range
 *     with ENOSYS, an unnamed file (O_TMPFILE) and fallocate with
 *     EOPNOTSUPP, sendfile with EINVAL, and F_SETPIPE_SZ with EINVAL.
 *
 *   older_kernel COMMAND [ARGUMENTS...]
 *   older_kernel --check     tries each refused call itself: exit 0 when
 *                            every one fails as it should
 *
 * Only the calls of the architecture it is built for are filtered; a
 * program of another one (an i386 program on amd64) runs as it would
 * without the filter. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) && !defined(__ILP32__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define NATIVE_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#elif defined(__s390x__)
#define NATIVE_ARCH AUDIT_ARCH_S390X
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define NATIVE_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__arm__) && !defined(__ARMEB__)
#define NATIVE_ARCH AUDIT_ARCH_ARM
#endif

/* The exit status when no filter can be installed (a processor this file
 * knows no filter for, a kernel without seccomp, an emulator that does not
 * pass it on). */
#define NO_FILTER 125

#ifdef NATIVE_ARCH

/* The first system call number after those of Linux 4.18, whose last one
 * is rseq on every architecture. */
#define FIRST_NEWER (__NR_rseq + 1)

/* MADV_COLD, the first advice after those of 4.18, and MADV_HWPOISON, where
 * the old ones go on. */
#define FIRST_NEWER_ADVICE 20
#define FIRST_OLD_HIGH_ADVICE 100

#define RET_ERRNO(e) BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((e) & SECCOMP_RET_DATA))
#define RET_ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)
#define LOAD(offset) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (offset))
#define LOAD_NR LOAD(offsetof(struct seccomp_data, nr))

/* The low 32 bits of argument `i`. */
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define ARG_LOW(i) (offsetof(struct seccomp_data, args) + 8 * (i))
#else
#define ARG_LOW(i) (offsetof(struct seccomp_data, args) + 8 * (i) + 4)
#endif

/* Call `nr` fails with `e`. */
#define REFUSE(nr, e) LOAD_NR, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), RET_ERRNO(e)
/* Call `nr` fails with `e` when its argument `i` has a bit of `mask` set. */
#define REFUSE_FLAG(nr, i, mask, e)                                                   \
  LOAD_NR, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 3), LOAD(ARG_LOW(i)),         \
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, (mask), 0, 1), RET_ERRNO(e)
/* Call `nr` fails with `e` when its argument `i` is `value`. */
#define REFUSE_VALUE(nr, i, value, e)                                                 \
  LOAD_NR, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 3), LOAD(ARG_LOW(i)),         \
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (value), 0, 1), RET_ERRNO(e)

/* O_TMPFILE is its own bit with O_DIRECTORY. */
#define UNNAMED_BIT (O_TMPFILE & ~O_DIRECTORY)

static struct sock_filter filter[] = {
    /* Another architecture's calls pass. */
    LOAD(offsetof(struct seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
    RET_ALLOW,
    LOAD_NR,
#ifdef __x86_64__
    /* The x32 calls came with 3.4 but are refused here all the same. */
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, 0, 1),
    RET_ERRNO(ENOSYS),
#endif
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, FIRST_NEWER, 0, 1),
    RET_ERRNO(ENOSYS),
    /* madvise: advice from MADV_COLD up to MADV_HWPOISON. */
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 0, 4),
    LOAD(ARG_LOW(2)),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, FIRST_OLD_HIGH_ADVICE, 2, 0),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, FIRST_NEWER_ADVICE, 0, 1),
    RET_ERRNO(EINVAL),
    REFUSE(__NR_statx, ENOSYS),
    REFUSE(__NR_copy_file_range, ENOSYS),
#ifdef __NR_sync_file_range
    REFUSE(__NR_sync_file_range, ENOSYS),
#endif
#ifdef __NR_sync_file_range2
    REFUSE(__NR_sync_file_range2, ENOSYS),
#endif
    REFUSE(__NR_sendfile, EINVAL),
#ifdef __NR_sendfile64
    REFUSE(__NR_sendfile64, EINVAL),
#endif
    REFUSE(__NR_fallocate, EOPNOTSUPP),
    REFUSE_VALUE(__NR_fcntl, 1, F_SETPIPE_SZ, EINVAL),
#ifdef __NR_fcntl64
    REFUSE_VALUE(__NR_fcntl64, 1, F_SETPIPE_SZ, EINVAL),
#endif
#ifdef __NR_open
    REFUSE_FLAG(__NR_open, 1, UNNAMED_BIT, EOPNOTSUPP),
#endif
    REFUSE_FLAG(__NR_openat, 2, UNNAMED_BIT, EOPNOTSUPP),
    RET_ALLOW,
};

static int failures;

/* Reports a call that did not fail with `want`. */
static void expect(const char *call, long result, int want) {
  const int got = result == -1 ? errno : 0;
  printf("%-40s %s\n", call, got == want ? strerror(got) : "NOT REFUSED AS IT SHOULD BE");
  if (got != want) ++failures;
}

/* The refused calls, each tried once. */
static int check(void) {
  char dir[] = "/tmp/older-kernel-XXXXXX";
  if (mkdtemp(dir) == NULL) return 1;
  char name[64];
  snprintf(name, sizeof name, "%s/f", dir);
  const int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int p[2];
  if (fd < 0 || pipe(p) != 0 || write(fd, "x", 1) != 1) return 1;
  struct statx sx;
  expect("statx", syscall(__NR_statx, AT_FDCWD, dir, 0, STATX_BASIC_STATS, &sx), ENOSYS);
  expect("openat(O_TMPFILE)", openat(AT_FDCWD, dir, O_TMPFILE | O_RDWR, 0600), EOPNOTSUPP);
  expect("copy_file_range", syscall(__NR_copy_file_range, fd, NULL, fd, NULL, 1, 0), ENOSYS);
  expect("sendfile", sendfile(p[1], fd, NULL, 1), EINVAL);
  expect("fallocate", fallocate(fd, 0, 0, 4096), EOPNOTSUPP);
  expect("fcntl(F_SETPIPE_SZ)", fcntl(p[1], F_SETPIPE_SZ, 1 << 20), EINVAL);
  expect("sync_file_range", sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE), ENOSYS);
  void *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  expect("madvise(MADV_POPULATE_WRITE)", madvise(page, 4096, 23), EINVAL);
  expect("madvise(MADV_DONTNEED) passes", madvise(page, 4096, MADV_DONTNEED), 0);
  /* Numbered alike on every architecture since 5.1. */
  expect("clone3 (5.3)", syscall(435, NULL, 0), ENOSYS);
  expect("close_range (5.9)", syscall(436, 1000, 1000, 0), ENOSYS);
  expect("openat2 (5.6)", syscall(437, AT_FDCWD, dir, NULL, 0), ENOSYS);
  expect("ordinary openat passes", openat(AT_FDCWD, name, O_RDONLY | O_CLOEXEC) >= 0 ? 0 : -1, 0);
  unlink(name);
  rmdir(dir);
  return failures == 0 ? 0 : 1;
}

#endif  /* NATIVE_ARCH */

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: older_kernel COMMAND [ARGUMENTS...] | --check\n");
    return 2;
  }
#ifndef NATIVE_ARCH
  fprintf(stderr, "older_kernel: no seccomp filter known for this processor\n");
  return NO_FILTER;
#else
  struct sock_fprog prog = {.len = sizeof filter / sizeof filter[0], .filter = filter};
  /* Without the right to administer the system, a filter needs the
   * promise that no program started gains privileges. */
  if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    if (errno != EACCES || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      fprintf(stderr, "older_kernel: no seccomp filter: %s\n", strerror(errno));
      return NO_FILTER;
    }
  }
  if (strcmp(argv[1], "--check") == 0) return check();
  execvp(argv[1], argv + 1);
  fprintf(stderr, "older_kernel: %s: %s\n", argv[1], strerror(errno));
  return 127;
#endif
}

/* A host with threads and handlers of its own, as real hosts have them,
 * that takes signals, jumps, forks and cancels while a call of its main
 * thread reads a FIFO that stays silent until the host feeds it.
 *
 *   thread_host DIR LIMIT CASE [ARG]
 *
 * CASE is one of:
 *   handler SIG   the host's handler for SIG (CHLD, WINCH, URG or TSTP) runs
 *                 on the host's main thread with the signal's siginfo, and
 *                 the call goes on
 *   jump SIG      the same handler jumps out of the call: the host is back
 *                 on its main thread, and the next call ends the left one
 *   deeper        a SIGALRM handler jumps out; the next call is made from a
 *                 frame some KiB deeper
 *   thread        a SIGALRM handler jumps out; the next call is made from
 *                 another thread
 *   watchdog HOW  a watchdog thread puts a time limit on the call with a
 *                 signal aimed at the main thread (HOW: kill, for
 *                 pthread_kill; timer, for a timer of that thread)
 *   fork          another thread forks during the call: the child calls at
 *                 once, and its exit() leaves the parent's files
 *   cancel        a thread in a call is cancelled asynchronously; the next
 *                 call from the main thread neither hangs nor fails
 *   proc          (root) with /proc hidden and proc mounted in DIR, paths
 *                 to descriptors the host has closed are refused as input
 *                 and as target
 *   unopened WHAT a watchdog thread ends, by a SIGALRM aimed at the main
 *                 thread whose handler jumps, a call that waits to open a
 *                 FIFO nobody opens (WHAT: file, the input of encryption;
 *                 user, the user file of decryption; target, the target of
 *                 decryption; removed, the input of encryption, the
 *                 FIFO removed by the host before its next call; noproc,
 *                 the input of encryption, with /proc hidden as in the
 *                 proc case); the next call returns its usual result.
 *                 WHAT exit: after the jump the host calls exit(), which
 *                 must end the process and leave no temporary file
 *
 * After a case the process must have the threads, descriptors, files,
 * dispositions and mask it had before it. The case runs in a child; one
 * that has not ended after LIMIT seconds is killed and reported as hung.
 * Prints "ok" and exits 0, or prints what was wrong and exits 1. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "host_state.h"
#include "oskel/oskel.h"

extern int oskel_test_refuse_tmpfile;

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

static const char *dir;
static char sig_path[4096], plain[4096], fifo[4096], user[4096];
static pid_t main_tid;
static pthread_t main_thread;
static int bad;

static sigjmp_buf back;
static volatile sig_atomic_t jump_wanted, handled;
static volatile pid_t ran_on, info_pid;
static volatile int info_signo, info_code;

static pid_t tid(void) { return (pid_t)syscall(SYS_gettid); }

/* Set in the child that a thread forks during a call. AddressSanitizer's
 * leak check at that child's exit would report the parent's call, which no
 * thread of the child holds, and would wait for ever for a lock of the
 * allocator that one of the parent's threads held at the fork (the C
 * library takes its own allocator's locks around a fork; AddressSanitizer
 * takes none): it is not made there. Without AddressSanitizer the function
 * is never called. */
static volatile int forked_in_call;
int __lsan_is_turned_off(void);
int __lsan_is_turned_off(void) { return forked_in_call; }

static void pause_ms(long ms) {
  const struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static void fail(const char *what) {
  printf("%s\n", what);
  ++bad;
}

static void on_signal(int sig, siginfo_t *info, void *context) {
  (void)context;
  ran_on = tid();
  info_signo = info->si_signo;
  info_code = info->si_code;
  info_pid = info->si_pid;
  if (sig == SIGCHLD)
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
  handled = 1;
  if (jump_wanted) {
    jump_wanted = 0;
    siglongjmp(back, 1);
  }
}

static void handle(int sig) {
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_sigaction = on_signal;
  a.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&a.sa_mask);
  sigaction(sig, &a, NULL);
}

/* Waits for `flag`, for ten seconds at most. */
static int await_flag(volatile sig_atomic_t *flag) {
  int i;
  for (i = 0; i < 10000 && !*flag; ++i) pause_ms(1);
  return *flag != 0;
}

/* A named temporary file of the call's in DIR. */
static int temp_in_dir(void) {
  DIR *d = opendir(dir);
  struct dirent *e;
  int found = 0;
  if (d == NULL) return 0;
  while ((e = readdir(d)) != NULL)
    if (e->d_name[0] == '.' && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) found = 1;
  closedir(d);
  return found;
}

/* What the feeding thread does once the call reads the FIFO. */
enum action { hold_open, send_sig, aim_at_main, fork_child, cancel_caller };

struct feeder {
  pthread_t thread;
  enum action action;
  int sig;
  pthread_t caller;  /* for cancel_caller */
  int child_result;  /* for fork_child */
  int temp_kept;     /* for fork_child */
  int opened;
};

static volatile sig_atomic_t release_writer;

static void *feed(void *arg) {
  struct feeder *f = arg;
  sigset_t all;
  int fd;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  /* Opens once the call has opened the FIFO to read it. */
  fd = open(fifo, O_WRONLY);
  f->opened = fd >= 0;
  if (fd < 0) return NULL;
  switch (f->action) {
    case hold_open:
      break;
    case send_sig:
      if (f->sig == SIGCHLD) {
        pid_t child = fork();
        if (child == 0) _exit(0);
      } else {
        kill(getpid(), f->sig);
      }
      (void)await_flag(&handled);
      break;
    case aim_at_main:
      pthread_kill(main_thread, f->sig);
      (void)await_flag(&handled);
      break;
    case fork_child: {
      /* The child's result comes through a pipe: under valgrind its exit
       * status tells of the parent's call's memory, which no thread of the
       * child holds. */
      pid_t child;
      int i, result[2];
      char got = 1;
      for (i = 0; i < 10000 && !temp_in_dir(); ++i) pause_ms(1);
      if (pipe(result) != 0) break;
      child = fork();
      if (child == 0) {
        char child_sig[4096];
        forked_in_call = 1;
        close(result[0]);
        snprintf(child_sig, sizeof child_sig, "%s/child.sig", dir);
        __use_users(1);
        got = (char)__create_sig(child_sig);
        if (write(result[1], &got, 1) != 1) _exit(3);
        exit(0);
      }
      close(result[1]);
      if (child < 0 || read(result[0], &got, 1) != 1) got = 1;
      close(result[0]);
      if (child > 0) waitpid(child, NULL, 0);
      f->child_result = got;
      f->temp_kept = temp_in_dir();
      break;
    }
    case cancel_caller:
      pthread_cancel(f->caller);
      pthread_join(f->caller, NULL);
      break;
  }
  if (f->action != fork_child) (void)await_flag(&release_writer);
  if (write(fd, "data", 4) != 4) {
    /* the call was ended: nobody reads any more */
  }
  close(fd);
  return NULL;
}

static void start_feeder(struct feeder *f, enum action action, int sig) {
  f->action = action;
  f->sig = sig;
  pthread_create(&f->thread, NULL, feed, f);
}

/* The call the cases interrupt: encrypts the FIFO's bytes into DIR/u.bin. */
static int slow_call(void) { return __create_user(sig_path, user, fifo); }

/* A call that ends what a left call holds: encrypts the plain file. */
static int next_call(void) {
  char other[4096];
  snprintf(other, sizeof other, "%s/next.bin", dir);
  return __create_user(sig_path, other, plain);
}

static int deeper(int n) {
  volatile char pad[1024];
  pad[0] = (char)n;
  pad[sizeof pad - 1] = 0;
  return n > 0 ? deeper(n - 1) + pad[sizeof pad - 1] : next_call();
}

static void *call_on_thread(void *arg) {
  *(int *)arg = next_call();
  return NULL;
}

static int parse_sig(const char *name) {
  if (strcmp(name, "CHLD") == 0) return SIGCHLD;
  if (strcmp(name, "WINCH") == 0) return SIGWINCH;
  if (strcmp(name, "URG") == 0) return SIGURG;
  if (strcmp(name, "TSTP") == 0) return SIGTSTP;
  return 0;
}

/* The state after a case, against `before`; the thread a joined worker had
 * may still be in its last moments in /proc. */
static void check_state(const struct state *before) {
  struct state after;
  const char *what = NULL;
  int i;
  char next[4096];
  snprintf(next, sizeof next, "%s/next.bin", dir);
  unlink(next);
  for (i = 0; i < 100; ++i) {
    take(&after, dir);
    if ((what = differs(before, &after)) == NULL || strcmp(what, "threads") != 0) break;
    pause_ms(10);
  }
  if (what != NULL) {
    printf("the %s differ after the case\n", what);
    ++bad;
  }
}

static void check_info(int sig) {
  if (ran_on != main_tid) fail("the handler ran on a thread not the host's");
  if (info_signo != sig) fail("the handler got another signal's siginfo");
  if (sig == SIGCHLD ? info_code != CLD_EXITED : (info_code != SI_USER || info_pid != getpid()))
    fail("the handler did not get the signal's own siginfo");
}

static void run_handler_case(int sig, int jump) {
  struct feeder f;
  struct state before;
  int result;
  memset(&f, 0, sizeof f);
  handle(sig);
  take(&before, dir);
  mkfifo(fifo, 0600);
  ++before.files;
  /* A handler that returns lets the call have its bytes at once. */
  release_writer = !jump;
  start_feeder(&f, send_sig, sig);
  jump_wanted = jump;
  if (sigsetjmp(back, 1) == 0) {
    result = slow_call();
    if (jump) fail("the handler did not jump");
    else if (result != 0) fail("the call failed");
  } else {
    if (tid() != main_tid) fail("the jump carried main() on on a thread not its own");
    if (next_call() != 0) fail("the next call failed");
  }
  release_writer = 1;
  pthread_join(f.thread, NULL);
  if (!handled) fail("the handler did not run");
  check_info(sig);
  unlink(user);
  check_state(&before);
}

/* A jump out of the slow call from a SIGALRM handler, the signal sent by
 * `action`; then the next call by `next` (0: from a deeper frame, 1: from
 * another thread). */
static void run_jump_case(enum action action, int timer, int next) {
  struct feeder f;
  struct state before;
  timer_t t;
  memset(&f, 0, sizeof f);
  handle(SIGALRM);
  if (timer) {
    struct sigevent ev;
    struct itimerspec at;
    memset(&ev, 0, sizeof ev);
    memset(&at, 0, sizeof at);
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev.sigev_notify_thread_id = main_tid;
    if (timer_create(CLOCK_MONOTONIC, &ev, &t) != 0) {
      fail("no timer");
      return;
    }
    at.it_value.tv_nsec = 200 * 1000 * 1000;
    take(&before, dir);
    mkfifo(fifo, 0600);
    ++before.files;
    start_feeder(&f, hold_open, 0);
    jump_wanted = 1;
    if (sigsetjmp(back, 1) == 0) {
      timer_settime(t, 0, &at, NULL);
      (void)slow_call();
      fail("the time limit did not end the call");
    }
  } else {
    take(&before, dir);
    mkfifo(fifo, 0600);
    ++before.files;
    start_feeder(&f, action, SIGALRM);
    jump_wanted = 1;
    if (sigsetjmp(back, 1) == 0) {
      (void)slow_call();
      fail("the handler did not jump");
    }
  }
  if (tid() != main_tid) fail("the jump carried main() on on a thread not its own");
  if (next == 1) {
    pthread_t other;
    int result = 1;
    pthread_create(&other, NULL, call_on_thread, &result);
    pthread_join(other, NULL);
    if (result != 0) fail("the next call, from another thread, failed");
  } else if (deeper(8) != 0) {
    fail("the next call, from a deeper frame, failed");
  }
  release_writer = 1;
  pthread_join(f.thread, NULL);
  if (timer) timer_delete(t);
  unlink(user);
  check_state(&before);
}

static void run_fork_case(void) {
  struct feeder f;
  struct state before;
  memset(&f, 0, sizeof f);
  /* The target takes a named temporary file, which the child must leave. */
  oskel_test_refuse_tmpfile = 1;
  take(&before, dir);
  mkfifo(fifo, 0600);
  ++before.files;
  start_feeder(&f, fork_child, 0);
  if (slow_call() != 0) fail("the parent's call failed");
  pthread_join(f.thread, NULL);
  if (f.child_result != 0) fail("the child's call failed");
  if (!f.temp_kept) fail("the child's exit removed the parent's temporary file");
  oskel_test_refuse_tmpfile = 0;
  {
    char child_sig[4096];
    snprintf(child_sig, sizeof child_sig, "%s/child.sig", dir);
    if (unlink(child_sig) != 0) fail("the child wrote no signature file");
  }
  unlink(user);
  check_state(&before);
}

/* The watchdog of the unopened cases: the call has been waiting long
 * enough for the FIFO's other end, which nobody opens. */
static void *watchdog(void *arg) {
  sigset_t all;
  (void)arg;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  pause_ms(200);
  pthread_kill(main_thread, SIGALRM);
  return NULL;
}

static void run_unopened_case(const char *what) {
  struct state before;
  pthread_t dog;
  char out[4096];
  const int exits = strcmp(what, "exit") == 0;
  snprintf(out, sizeof out, "%s/out", dir);
  handle(SIGALRM);
  if (strcmp(what, "target") == 0 && __create_user(sig_path, user, plain) != 0) {
    fail("the user file could not be made");
    return;
  }
  /* A call that is not ended leaves its named temporary file in DIR. */
  oskel_test_refuse_tmpfile = 1;
  take(&before, dir);
  mkfifo(fifo, 0600);
  ++before.files;
  jump_wanted = 1;
  pthread_create(&dog, NULL, watchdog, NULL);
  if (sigsetjmp(back, 1) == 0) {
    if (strcmp(what, "user") == 0)
      (void)__read_user(sig_path, fifo, out);
    else if (strcmp(what, "target") == 0)
      (void)__read_user(sig_path, user, fifo);
    else
      (void)__create_user(sig_path, user, fifo);
    fail("the watchdog did not end the call");
  }
  pthread_join(dog, NULL);
  if (tid() != main_tid) fail("the jump carried main() on on a thread not its own");
  if (strcmp(what, "removed") == 0) {
    unlink(fifo);
    --before.files;
  }
  if (exits) {
    /* The parent looks at what the exit left. */
    if (bad == 0) puts("ok");
    fflush(stdout);
    exit(bad == 0 ? 0 : 1);
  }
  if (next_call() != 0) fail("the next call failed");
  if (access(out, F_OK) == 0) fail("the left call wrote its output");
  if (strcmp(what, "target") != 0 && access(user, F_OK) == 0) fail("the left call wrote the user file");
  oskel_test_refuse_tmpfile = 0;
  check_state(&before);
  unlink(user);
}

static void *cancelled_call(void *arg) {
  (void)arg;
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
  (void)slow_call();
  return NULL;
}

static void run_cancel_case(void) {
  struct feeder f;
  struct state before;
  memset(&f, 0, sizeof f);
  take(&before, dir);
  mkfifo(fifo, 0600);
  ++before.files;
  pthread_create(&f.caller, NULL, cancelled_call, NULL);
  start_feeder(&f, cancel_caller, 0);
  /* The feeder joins the cancelled thread before it lets the FIFO go. */
  while (!f.opened) pause_ms(1);
  if (next_call() != 0) fail("the next call failed");
  release_writer = 1;
  pthread_join(f.thread, NULL);
  unlink(user);
  check_state(&before);
}

/* Before any thread: a mount namespace of the process's own, where /proc
 * is an empty file system, and proc is mounted at `mnt` unless it is NULL.
 * Where that cannot be had, the case is skipped. */
static void hide_proc(const char *mnt) {
  if (geteuid() != 0) {
    puts("[test skipped] not root");
    exit(0);
  }
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, NULL) != 0 ||
      (mnt != NULL && mount("proc", mnt, "proc", 0, NULL) != 0) || mount("none", "/proc", "tmpfs", 0, NULL) != 0) {
    puts("[test skipped] no mount namespace");
    exit(0);
  }
}

static void run_proc_case(void) {
  char mnt[2048], path[4096];
  const int fds[] = {3, 4, 5};
  size_t i;
  snprintf(mnt, sizeof mnt, "%s/p", dir);
  mkdir(mnt, 0700);
  hide_proc(mnt);
  __set_api_mode("alice", "s3cret", "key text");
  __use_users(1);
  if (__create_sig(sig_path) != 0) fail("the first call failed");
  for (i = 0; i < sizeof fds / sizeof fds[0]; ++i) {
    snprintf(path, sizeof path, "%s/self/fd/%d", mnt, fds[i]);
    if (__create_user(sig_path, user, path) == 0) printf("descriptor %d was read as the input\n", fds[i]), ++bad;
    unlink(user);
    if (__create_user(sig_path, path, plain) == 0) printf("descriptor %d was written as the target\n", fds[i]), ++bad;
  }
  /* A descriptor of the caller's is still one through that proc. */
  {
    int fd = open(plain, O_RDONLY);
    snprintf(path, sizeof path, "%s/self/fd/%d", mnt, fd);
    if (fd < 0 || __create_user(sig_path, user, path) != 0) fail("the caller's own descriptor was refused");
    if (fd >= 0) close(fd);
    unlink(user);
  }
}

static int run_case(int argc, char **argv) {
  const char *c = argv[3];
  FILE *f;
  int i;
  main_tid = tid();
  main_thread = pthread_self();
  if (strcmp(c, "proc") == 0) {
    /* The descriptors above 2 closed, as the host's own. */
    for (i = 3; i < 64; ++i) close(i);
  }
  snprintf(sig_path, sizeof sig_path, "%s/key.sig", dir);
  snprintf(plain, sizeof plain, "%s/plain", dir);
  snprintf(fifo, sizeof fifo, "%s/fifo", dir);
  snprintf(user, sizeof user, "%s/u.bin", dir);
  f = fopen(plain, "wb");
  if (f == NULL || fputs("plain bytes", f) < 0 || fclose(f) != 0) return 2;
  if (strcmp(c, "unopened") == 0 && argc > 4 && strcmp(argv[4], "noproc") == 0) hide_proc(NULL);
  if (strcmp(c, "proc") == 0) {
    run_proc_case();
  } else {
    __set_api_mode("alice", "s3cret", "key text");
    __use_users(1);
    if (__create_sig(sig_path) != 0) {
      puts("the first call failed");
      return 1;
    }
  }
  if (strcmp(c, "handler") == 0 && argc > 4 && parse_sig(argv[4]) != 0) {
    run_handler_case(parse_sig(argv[4]), 0);
  } else if (strcmp(c, "jump") == 0 && argc > 4 && parse_sig(argv[4]) != 0) {
    run_handler_case(parse_sig(argv[4]), 1);
  } else if (strcmp(c, "deeper") == 0) {
    run_jump_case(send_sig, 0, 0);
  } else if (strcmp(c, "thread") == 0) {
    run_jump_case(send_sig, 0, 1);
  } else if (strcmp(c, "watchdog") == 0 && argc > 4) {
    run_jump_case(aim_at_main, strcmp(argv[4], "timer") == 0, 0);
  } else if (strcmp(c, "fork") == 0) {
    run_fork_case();
  } else if (strcmp(c, "cancel") == 0) {
    run_cancel_case();
  } else if (strcmp(c, "unopened") == 0 && argc > 4) {
    run_unopened_case(argv[4]);
  } else if (strcmp(c, "proc") != 0) {
    return 2;
  }
  __api_detach();
  if (bad == 0) puts("ok");
  return bad == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  pid_t child;
  int status = 0, waited;
  long limit;
  if (argc < 4) return 2;
  dir = argv[1];
  limit = atol(argv[2]);
  fflush(stdout);
  child = fork();
  if (child == 0) {
    const int r = run_case(argc, argv);
    fflush(stdout);
    _exit(r);
  }
  for (waited = 0; waited < limit * 100; ++waited) {
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) break;
    pause_ms(10);
  }
  if (waited == limit * 100) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    printf("hung\n");
    return 1;
  }
  if (WIFSIGNALED(status)) {
    printf("killed by signal %d\n", WTERMSIG(status));
    return 1;
  }
  if (strcmp(argv[3], "unopened") == 0 && temp_in_dir()) {
    printf("a temporary file was left\n");
    return 1;
  }
  return WEXITSTATUS(status);
}

/* A host that puts a time limit on a call: its SIGALRM handler jumps out of
 * the module's call (siglongjmp), and the host then calls the module again.
 *
 *   jump_host DIR MIB RUNS
 *
 * In DIR it encrypts a file of MIB MiB into a user file, then RUNS times:
 * with a tick every 2 ms it encrypts the file over the user file again and
 * jumps out of that call on the N-th tick of run N, then decrypts the user
 * file. After each run the decrypted bytes must be the input's, and the
 * process must have as many threads and descriptors as before, every
 * signal's disposition and the mask must be the host's, and DIR must hold
 * only the host's files. Prints a line for each run that is not so, then
 * "runs R, jumped J, bad B", and exits 0 when no run was bad. */
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "host_state.h"
#include "oskel/oskel.h"

static sigjmp_buf limit;
static volatile sig_atomic_t ticks, jump_at;

static void on_tick(int sig) {
  (void)sig;
  if (++ticks == jump_at) {
    jump_at = 0;
    siglongjmp(limit, 1);
  }
}

static void ticking(long usec) {
  struct itimerval every;
  memset(&every, 0, sizeof every);
  every.it_interval.tv_usec = usec;
  every.it_value.tv_usec = usec;
  setitimer(ITIMER_REAL, &every, NULL);
}

static int same_bytes(const char *a, const char *b) {
  static char in_a[1 << 16], in_b[1 << 16];
  FILE *fa = fopen(a, "rb"), *fb = fopen(b, "rb");
  int same = fa != NULL && fb != NULL;
  while (same) {
    size_t na = fread(in_a, 1, sizeof in_a, fa), nb = fread(in_b, 1, sizeof in_b, fb);
    same = na == nb && memcmp(in_a, in_b, na) == 0;
    if (na == 0) break;
  }
  if (fa != NULL) fclose(fa);
  if (fb != NULL) fclose(fb);
  return same;
}

/* Encrypts over the user file with ticks, jumping out on the `at`-th.
 * Returns 1 when the call was left by the jump. */
static int limited_call(const char *sig_path, const char *user, const char *plain, int at) {
  ticks = 0;
  jump_at = at;
  if (sigsetjmp(limit, 1) != 0) {
    ticking(0);
    jump_at = 0;
    return 1;
  }
  ticking(2000);
  (void)__create_user(sig_path, user, plain);
  ticking(0);
  jump_at = 0;
  return 0;
}

int main(int argc, char **argv) {
  char sig_path[4096], plain[4096], user[4096], out[4096];
  long size, i;
  int runs, run, jumped = 0, bad = 0;
  unsigned long x = 2024;
  FILE *f;
  struct sigaction tick;
  struct state before, after;
  if (argc != 4) return 2;
  size = atol(argv[2]) << 20;
  runs = atoi(argv[3]);
  snprintf(sig_path, sizeof sig_path, "%s/key.sig", argv[1]);
  snprintf(plain, sizeof plain, "%s/plain", argv[1]);
  snprintf(user, sizeof user, "%s/u.bin", argv[1]);
  snprintf(out, sizeof out, "%s/out", argv[1]);
  f = fopen(plain, "wb");
  if (f == NULL) return 2;
  for (i = 0; i < size; i += 8) {
    x = x * 6364136223846793005UL + 1442695040888963407UL;
    fwrite(&x, 1, 8, f);
  }
  if (fclose(f) != 0) return 2;

  memset(&tick, 0, sizeof tick);
  tick.sa_handler = on_tick;
  sigemptyset(&tick.sa_mask);
  sigaction(SIGALRM, &tick, NULL);
  __set_api_mode("alice", "s3cret", "key text");
  __use_users(1);
  if (__create_sig(sig_path) != 0 || __create_user(sig_path, user, plain) != 0 ||
      __read_user(sig_path, user, out) != 0) {
    puts("the first calls failed");
    return 1;
  }
  for (run = 1; run <= runs; ++run) {
    const char *what;
    take(&before, argv[1]);
    jumped += limited_call(sig_path, user, plain, run);
    if (__read_user(sig_path, user, out) != 0 || !same_bytes(out, plain)) {
      printf("run %d: the next call's bytes are wrong\n", run);
      ++bad;
      continue;
    }
    /* A worker thread that was joined may still be in its last moments in
     * /proc. */
    for (i = 0; i < 100; ++i) {
      const struct timespec pause = {0, 10 * 1000 * 1000};
      take(&after, argv[1]);
      if ((what = differs(&before, &after)) == NULL || strcmp(what, "threads") != 0) break;
      nanosleep(&pause, NULL);
    }
    if (what != NULL) {
      printf("run %d: the %s differ after the next call\n", run, what);
      ++bad;
    }
  }
  __api_detach();
  printf("runs %d, jumped %d, bad %d\n", runs, jumped, bad);
  return bad == 0 ? 0 : 1;
}

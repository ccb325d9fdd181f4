/* A host whose own SIGALRM handler counts the ticks of a fast timer while
 * the module works, as a host with a periodic timer does:
 *
 *   tick_host ARGS...        runs the command line ARGS (a dialogue at a
 *                            terminal, with -t)
 *   tick_host --long DIR     encrypts and decrypts 16 MiB in API mode in DIR,
 *                            with named temporary files (no O_TMPFILE)
 *
 * The handler counts a tick as taken inside a command when the module's
 * handler stands in its place, and checks that it runs with SIGALRM and the
 * SIGUSR2 of its mask blocked. Prints "[ticks inside: yes]" when ticks were
 * taken inside and every check held, and exits with the commands' result. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "oskel/oskel.h"

extern int oskel_test_refuse_tmpfile;

static volatile sig_atomic_t inside, wrong;

static void on_tick(int sig) {
  struct sigaction now;
  sigset_t blocked;
  if (sigaction(SIGALRM, NULL, &now) == 0 && now.sa_handler != on_tick) ++inside;
  if (sig != SIGALRM || sigprocmask(SIG_BLOCK, NULL, &blocked) != 0 || !sigismember(&blocked, SIGALRM) ||
      !sigismember(&blocked, SIGUSR2))
    wrong = 1;
}

static long tick_usec(void) {
  const char *given = getenv("OSKEL_TICK_USEC");
  long usec = given != NULL ? atol(given) : 500;
  return usec > 0 && usec < 1000000 ? usec : 500;
}

static void start_ticks(void) {
  struct sigaction tick;
  struct itimerval every;
  memset(&tick, 0, sizeof tick);
  tick.sa_handler = on_tick;
  sigemptyset(&tick.sa_mask);
  sigaddset(&tick.sa_mask, SIGUSR2);
  tick.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &tick, NULL);
  memset(&every, 0, sizeof every);
  /* Every half millisecond, or as often as OSKEL_TICK_USEC asks (a run
   * under valgrind, which handles each signal far more slowly). */
  every.it_interval.tv_usec = tick_usec();
  every.it_value.tv_usec = every.it_interval.tv_usec;
  setitimer(ITIMER_REAL, &every, NULL);
}

static void stop_ticks(void) {
  struct itimerval none;
  memset(&none, 0, sizeof none);
  setitimer(ITIMER_REAL, &none, NULL);
}

/* The file's bytes, or NULL; its length in *n. */
static char *slurp(const char *path, long *n) {
  FILE *f = fopen(path, "rb");
  char *buf;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  *n = ftell(f);
  rewind(f);
  buf = malloc((size_t)*n + 1);
  if (buf != NULL && (long)fread(buf, 1, (size_t)*n, f) != *n) {
    free(buf);
    buf = NULL;
  }
  fclose(f);
  return buf;
}

static int long_commands(const char *dir) {
  char sig[4096], plain[4096], user[4096], out[4096];
  long n_plain = 16L << 20, n_out = 0, i;
  unsigned long long x = 12345;
  char *data = malloc((size_t)n_plain), *back;
  FILE *f;
  int rc = 0, round;
  snprintf(sig, sizeof sig, "%s/key.sig", dir);
  snprintf(plain, sizeof plain, "%s/plain", dir);
  snprintf(user, sizeof user, "%s/u.bin", dir);
  snprintf(out, sizeof out, "%s/out", dir);
  if (data == NULL) return 1;
  for (i = 0; i < n_plain; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    data[i] = (char)(x >> 56);
  }
  f = fopen(plain, "wb");
  if (f == NULL || fwrite(data, 1, (size_t)n_plain, f) != (size_t)n_plain || fclose(f) != 0) return 1;

  __set_api_mode("alice", "s3cret", "key text");
  __use_users(1);
  rc |= __create_sig(sig);
  oskel_test_refuse_tmpfile = 1;
  /* Again until ticks came inside the commands: on a fast machine one pair
   * may be done between two ticks. */
  for (round = 0; round < 50 && rc == 0 && inside == 0; ++round) {
    start_ticks();
    rc |= __create_user(sig, user, plain);
    rc |= __read_user(sig, user, out);
    stop_ticks();
    back = slurp(out, &n_out);
    if (back == NULL || n_out != n_plain || memcmp(back, data, (size_t)n_plain) != 0) rc = 1;
    free(back);
  }
  oskel_test_refuse_tmpfile = 0;
  __api_detach();
  free(data);
  return rc;
}

int main(int argc, char **argv) {
  int rc;
  if (argc == 3 && strcmp(argv[1], "--long") == 0) {
    rc = long_commands(argv[2]);
  } else {
    start_ticks();
    rc = parse_file_data(argc, argv);
    stop_ticks();
  }
  printf("[ticks inside: %s]\n", inside > 0 && !wrong ? "yes" : "no");
  return rc;
}

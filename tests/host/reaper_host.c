/* A host that reaps children of its own, as a shell or a service does: a
 * SIGCHLD handler and a thread that waits for any child while the main
 * thread has files replaced, decrypted and signed. Whatever the calls do on
 * the way, the host must see only its own child: one SIGCHLD, and its wait
 * for any child returns that child and nothing else. Prints "ok" and exits
 * 0, or says what was wrong and exits 1. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "oskel/oskel.h"

static volatile sig_atomic_t sigchld_count;
static int failures;

static void on_sigchld(int sig) {
  (void)sig;
  ++sigchld_count;
}

static void check(int ok, const char *what) {
  if (!ok) {
    printf("%s\n", what);
    ++failures;
  }
}

struct reaper {
  pthread_t thread;
  pid_t reaped[8];
  int count;
};

/* Waits for any child until there is none left. */
static void *reap(void *arg) {
  struct reaper *r = arg;
  for (;;) {
    int status;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid > 0 && r->count < 8) r->reaped[r->count++] = pid;
    if (pid < 0 && errno != EINTR) return NULL;
  }
}

static int write_text(const char *path, const char *text) {
  FILE *f = fopen(path, "wb");
  return f != NULL && fputs(text, f) >= 0 && fclose(f) == 0 ? 0 : 1;
}

int main(void) {
  char dir[] = "/tmp/oskel-reaper-XXXXXX";
  char sig[64], plain[64], user[64], out[64], cmd[160];
  struct sigaction sa;
  struct reaper r;
  int feed[2], i;
  pid_t own;
  if (mkdtemp(dir) == NULL) return 1;
  snprintf(sig, sizeof sig, "%s/key.sig", dir);
  snprintf(plain, sizeof plain, "%s/plain", dir);
  snprintf(user, sizeof user, "%s/u.bin", dir);
  snprintf(out, sizeof out, "%s/out", dir);
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sigchld;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &sa, NULL);
  if (write_text(plain, "plain bytes\n") != 0 || write_text(user, "old\n") != 0 || write_text(out, "old\n") != 0)
    return 1;
  /* The host's own child, which ends when the host closes its pipe. */
  if (pipe(feed) != 0) return 1;
  own = fork();
  if (own == 0) {
    char c;
    close(feed[1]);
    while (read(feed[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(feed[0]);
  memset(&r, 0, sizeof r);
  pthread_create(&r.thread, NULL, reap, &r);

  __set_api_mode("alice", "s3cret", "key text");
  __use_users(1);
  check(__create_sig(sig) == 0, "__create_sig failed");
  for (i = 0; i < 20; ++i) {
    /* Each replaces a file that exists. */
    check(__create_sig(sig) == 0, "__create_sig over the signature failed");
    check(__create_user(sig, user, plain) == 0, "__create_user over the user file failed");
    check(__read_user(sig, user, out) == 0, "__read_user over the output failed");
  }
  __api_detach();

  close(feed[1]);
  pthread_join(r.thread, NULL);
  check(r.count == 1 && r.reaped[0] == own, "the host's wait for any child returned another child");
  check(sigchld_count == 1, "the host took a SIGCHLD that was not its child's");
  {
    FILE *f = fopen(out, "rb");
    char got[32] = {0};
    check(f != NULL && fread(got, 1, sizeof got - 1, f) == 12 && strcmp(got, "plain bytes\n") == 0,
          "the decrypted file is not the plaintext");
    if (f != NULL) fclose(f);
  }
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
  if (system(cmd) != 0) check(0, "the scratch folder could not be removed");
  if (failures == 0) puts("ok");
  return failures == 0 ? 0 : 1;
}

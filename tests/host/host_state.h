/* What a call may leave in a host's process, taken before and after it:
 * threads, descriptors, the files of a directory, every signal's
 * disposition and the mask. For the C hosts of these tests. */
#ifndef OSKEL_TEST_HOST_STATE_H
#define OSKEL_TEST_HOST_STATE_H

#include <dirent.h>
#include <signal.h>
#include <string.h>

/* The entries of a directory, "." and ".." aside; -1 where it cannot be read. */
static int entries(const char *path) {
  DIR *d = opendir(path);
  struct dirent *e;
  int n = 0;
  if (d == NULL) return -1;
  while ((e = readdir(d)) != NULL)
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n;
}

struct state {
  int threads, descriptors, files;
  struct sigaction actions[NSIG];
  sigset_t mask;
};

static void take(struct state *s, const char *dir) {
  int sig;
  s->threads = entries("/proc/self/task");
  s->descriptors = entries("/proc/self/fd");
  s->files = entries(dir);
  for (sig = 1; sig < NSIG; ++sig) {
    memset(&s->actions[sig], 0, sizeof s->actions[sig]);
    sigaction(sig, NULL, &s->actions[sig]);
  }
  sigprocmask(SIG_BLOCK, NULL, &s->mask);
}

/* What differs between two states, as a word for the report; NULL when nothing does. */
static const char *differs(const struct state *a, const struct state *b) {
  int sig;
  if (a->threads != b->threads) return "threads";
  if (a->descriptors != b->descriptors) return "descriptors";
  if (a->files != b->files) return "files";
  for (sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&a->mask, sig) != sigismember(&b->mask, sig)) return "mask";
    if (a->actions[sig].sa_handler != b->actions[sig].sa_handler ||
        a->actions[sig].sa_flags != b->actions[sig].sa_flags)
      return "dispositions";
  }
  return NULL;
}

#endif

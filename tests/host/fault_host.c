/* A host that recovers from processor faults, as collectors, JITs and
 * sandboxes do: its SIGSEGV handler makes the faulting page readable again
 * and returns. A second thread takes that page away and touches it every
 * 20 ms while the command line ARGS runs (a dialogue at a terminal, with
 * -t), from the moment the first entry is hidden, so that faults come in
 * the middle of it.
 *
 * Prints "[faults inside: yes]" when faults were taken while the module's
 * handler stood in the host's place and each came to the host's handler
 * with its siginfo, and exits with the command's result. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "oskel/oskel.h"

static char *page;
static long page_size;
static volatile sig_atomic_t inside, wrong, stop;

static void on_fault(int sig, siginfo_t *info, void *context) {
  struct sigaction now;
  (void)context;
  if (sigaction(SIGSEGV, NULL, &now) == 0 && now.sa_sigaction != on_fault) ++inside;
  if (sig != SIGSEGV || info == NULL || (char *)info->si_addr != page) wrong = 1;
  if (mprotect(page, (size_t)page_size, PROT_READ | PROT_WRITE) != 0) wrong = 1;
}

static int echo_off(void) {
  struct termios t;
  return tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) == 0;
}

static void *toucher(void *unused) {
  const struct timespec pause = {0, 20 * 1000 * 1000}, poll = {0, 1000 * 1000};
  (void)unused;
  /* The faults begin once the first entry is hidden. */
  while (!stop && !echo_off()) nanosleep(&poll, NULL);
  while (!stop) {
    if (mprotect(page, (size_t)page_size, PROT_NONE) != 0) wrong = 1;
    ++*(volatile char *)page;
    nanosleep(&pause, NULL);
  }
  return NULL;
}

int main(int argc, char **argv) {
  struct sigaction fault;
  pthread_t thread;
  int rc;
  page_size = sysconf(_SC_PAGESIZE);
  page = mmap(NULL, (size_t)page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 2;
  memset(&fault, 0, sizeof fault);
  fault.sa_sigaction = on_fault;
  fault.sa_flags = SA_SIGINFO;
  sigemptyset(&fault.sa_mask);
  sigaction(SIGSEGV, &fault, NULL);
  if (pthread_create(&thread, NULL, toucher, NULL) != 0) return 2;
  rc = parse_file_data(argc, argv);
  stop = 1;
  pthread_join(thread, NULL);
  printf("[faults inside: %s]\n", inside > 0 && !wrong ? "yes" : "no");
  return rc;
}

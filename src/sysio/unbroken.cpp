// Steps run in a child of the program's, so that no kill parts them.
//
// The child is made with clone(CLONE_VM | CLONE_VFORK): it runs in the
// program's memory on a stack of its own while the calling thread waits,
// and the program's other threads go on. Its exit signal is none, so a
// host's SIGCHLD handler and its wait() for any child never meet it. A kill
// of the program ends the waiting thread with the rest; the child, with
// every signal blocked, finishes the steps in the memory it still holds and
// is reaped by whoever inherits it. Some emulators and checkers make such a
// child as a copy of the program instead; that is why the steps report by
// their result alone.
#include "sysio/unbroken.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "sysio/signals.h"

namespace oskel {

namespace {

// The child's stack: the steps make a few system calls, but the checkers'
// builds have large frames.
constexpr std::size_t child_stack = 256 * 1024;

struct unbroken_call {
  int (*steps)(void *);
  void *arg;
};

int child_main(void *p) {
  // A group of its own, so that a kill of the program's whole job (a shell's
  // kill of it, timeout's) does not reach it either.
  [[maybe_unused]] int grouped = ::setpgid(0, 0);
  const auto *call = static_cast<const unbroken_call *>(p);
  return call->steps(call->arg) & 0xff;
}

}  // namespace

int run_unbroken(int (*steps)(void *), void *arg) {
  // The child starts with the mask of the thread that makes it.
  signals_blocked held;
  void *stack = ::mmap(nullptr, child_stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return steps(arg);
  unbroken_call call{steps, arg};
  // Every architecture built for has a stack that grows down.
  const pid_t pid = ::clone(child_main, static_cast<char *>(stack) + child_stack, CLONE_VM | CLONE_VFORK, &call);
  int result = unbroken_lost;
  if (pid < 0) {
    result = steps(arg);  // no process to spare (RLIMIT_NPROC), or a sandbox's refusal
  } else {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, __WALL)) < 0 && errno == EINTR) {
    }
    if (got == pid && WIFEXITED(status)) result = WEXITSTATUS(status);
  }
  ::munmap(stack, child_stack);
  return result;
}

}  // namespace oskel

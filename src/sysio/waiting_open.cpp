// Opens that may wait for another process, and how a left call is freed
// from one.
//
// The kernel lets an open() of a FIFO wait until the other end is opened,
// and nothing but that other open (or a signal, which the call thread
// blocks) ends the wait: a call whose input or target is a FIFO nobody
// opens would stay there, and the entry that ends it would wait for it for
// ever. So the call thread says which FIFO it is opening, by a descriptor
// that only names it (O_PATH), and the thread that ends the call opens
// that FIFO's other end without waiting (a reader is let through by a
// writer, a writer by a reader) and closes it at once. The open returns,
// and the call, already ended, fails at its next read or write (io.cpp)
// before it moves a byte through the FIFO. Through the descriptor, the
// other end is that very FIFO even after the host removed or renamed it.
//
// The open itself stays a plain blocking open by the name: opening without
// waiting would tell a reader nothing of a writer until the writer's first
// bytes or its close, so a command that fails on another of its files
// would fail before its writer came, or wait for bytes where it waited for
// an open before.
//
// Ordering. The call thread marks the open as under way, then looks
// whether the call was ended; the ender marks the call as ended (call.cpp),
// then looks whether an open is under way. With a full fence between each
// pair, one of the two sees the other: either the call never opens, or the
// ender finds the open and releases it. The ender may find it a moment
// before the call thread is inside the kernel's wait, where opening the
// other end does not free it: it tries again after a moment for as long as
// the open is under way.
#include "sysio/waiting_open.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

#include "sysio/call.h"
#include "sysio/standard.h"

namespace oskel {

namespace {

enum stage : int {
  idle = 0,       // no open under way
  waiting = 1,    // the call thread is in the open, or about to be
  releasing = 2,  // an ender reads the fields below and opens the other end
};

struct waiting_open_state {
  // Written by the call thread (idle to waiting and back, the latter only
  // from waiting) and by an ender (waiting to releasing and back). Read by
  // both.
  std::atomic<int> stage{idle};
  // Written by the call thread while the stage is idle; read by an ender
  // while it holds the stage at releasing, during which the call thread
  // keeps `look` open.
  const char *path = nullptr;
  int look = -1;             // an O_PATH descriptor of the FIFO
  int other_end = O_WRONLY;  // the access that lets the open through
};

waiting_open_state state;

// "/proc/self/fd/N", without the C library's formatting, which a signal
// handler may not call.
void proc_fd_path(int fd, char (&out)[32]) {
  static const char head[] = "/proc/self/fd/";
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0 && n < static_cast<int>(sizeof digits));
  unsigned at = 0;
  for (const char *h = head; *h != '\0'; ++h) out[at++] = *h;
  while (n > 0) out[at++] = digits[--n];
  out[at] = '\0';
}

// True when `fd` is the FIFO `look` names.
bool same_fifo(int fd, int look) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::fstat(look, &b) == 0 && S_ISFIFO(a.st_mode) && same_file(a, b);
}

// Opens the other end of the FIFO the call thread waits on, without
// waiting, and closes it: through its descriptor's link in /proc, or by
// its name where there is no /proc, if the name still leads to it.
// Returns true when it was opened, or when it could not be for want of a
// reader (the call thread is not yet in the kernel's wait): another try may
// free the open. False when it cannot be opened from here (the FIFO gives
// this user no such access, or its name leads elsewhere).
bool open_other_end() {
  const int how = state.other_end | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  char proc[32];
  proc_fd_path(state.look, proc);
  int fd = ::open(proc, how);
  if (fd < 0 && errno == ENOENT) {
    const int named = ::open(state.path, O_PATH | O_CLOEXEC);
    const bool same = named >= 0 && same_fifo(named, state.look);
    if (named >= 0) ::close(named);
    if (!same) return false;
    fd = ::open(state.path, how);
    if (fd >= 0 && !same_fifo(fd, state.look)) {
      ::close(fd);
      return false;
    }
  }
  if (fd < 0) return errno == ENXIO;
  ::close(fd);
  return true;
}

// Every signal but the processor's faults, as the module's own steps on a
// host thread block them (call.cpp).
void block_signals(sigset_t *was) {
  sigset_t set;
  sigfillset(&set);
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&set, fault);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &set, was, (NSIG - 1) / 8);
}

void set_mask(const sigset_t &mask) { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, (NSIG - 1) / 8); }

}  // namespace

int open_waiting(const char *path, int flags, mode_t mode) {
  const int access = flags & O_ACCMODE;
  // Only a FIFO opened for reading or for writing alone waits.
  if (path == nullptr || (access != O_RDONLY && access != O_WRONLY) || (flags & O_NONBLOCK) != 0)
    return ::open(path, flags, mode);
  const int look = ::open(path, O_PATH | O_CLOEXEC);
  struct stat st;
  if (look < 0 || ::fstat(look, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    if (look >= 0) ::close(look);
    return ::open(path, flags, mode);
  }
  state.path = path;
  state.look = look;
  state.other_end = access == O_RDONLY ? O_WRONLY : O_RDONLY;
  state.stage.store(waiting);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  int fd = -1;
  if (call_hold_point() != 0)
    errno = ECANCELED;
  else
    fd = ::open(path, flags, mode);
  const int saved = errno;
  // An ender that holds the stage lets it go within a few system calls.
  for (int seen = waiting; !state.stage.compare_exchange_weak(seen, idle); seen = waiting) ::sched_yield();
  ::close(look);
  errno = saved;
  return fd;
}

bool release_waiting_open() {
  // Ordered after the caller's mark that the call was ended.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (state.stage.load() == idle) return false;
  // No handler may cut this short and leave the stage held: the call
  // thread would wait for it for ever.
  sigset_t was;
  block_signals(&was);
  int seen = waiting;
  bool again = state.stage.compare_exchange_strong(seen, releasing);
  if (again) {
    const int saved = errno;
    again = open_other_end();
    errno = saved;
    state.stage.store(waiting);
  } else {
    again = seen != idle;  // another thread releases it
  }
  set_mask(was);
  return again;
}

void waiting_open_after_fork() { state.stage.store(idle); }

}  // namespace oskel

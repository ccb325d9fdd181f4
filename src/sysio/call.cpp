// A host's call, and what a jump out of it leaves. This is the one place the
// design is told; docs/embedding.md links here.
//
// The shape. Every command runs on the call thread, one thread of the
// module's own that is made at the first call, parked between calls and
// made again in a child after a fork. The host's thread hands the call over
// and waits for its end on a futex with the host's own signal mask, so the
// kernel delivers the host's signals to the host's threads as it would
// without the module: a handler of the host's runs on a host thread, with
// the real siginfo and context, and a signal aimed at the waiting thread
// (pthread_kill, tgkill, a thread's timer) reaches it at once. The call
// thread, and the workers it starts, block every signal but the processor's
// faults and those their own transfers raise (SIGPIPE and SIGXFSZ, and
// SIGTTIN and SIGTTOU, which the terminal sends to a process in the
// background and whose blocking would change what it does), where the
// host does not block them. A SIGPIPE or SIGXFSZ that a host handler is to
// take is noted and raised on the host's thread once the call has
// returned; any other signal taken there is sent on to the host's thread.
// The module's own steps on a host thread (handing the call over, reading
// its result) run with every signal blocked, so that no handler cuts one
// short; the host's signals that came meanwhile are taken in the wait.
//
// A jump. While a command runs, its signal guard (signals.cpp) chains every
// signal the host handles to the host's handler; on the thread that made the
// call, that run is marked (host_handler_starts) and the call's threads hold
// at their next read or write (call_hold_point) until the handler returns.
// A handler that jumps out of the call (siglongjmp, as a host that puts a
// time limit on a call does) thus leaves the call held, with nothing of it
// on the stack the host goes back to. The host's next entry into the module
// (a command or a setter), from any thread and any depth, sees the mark, or
// that it is itself the thread that made the call, or that that thread was
// cancelled in the wait: the call was left. It tells the call to end, its
// reads and writes fail, and it gives back everything it held as on any
// failure (its files closed, its temporaries removed, its buffers wiped, the
// terminal and the signal handlers restored); the entry waits for that and
// only then goes on. A call that waits in the open of a FIFO whose other
// end nobody opens is let out of it by the entry, since the kernel ends
// such an open for nothing else (waiting_open.cpp). A command called from
// inside a host's handler ends the call it interrupted in the same way:
// without stack addresses the two are one case. An entry from another
// thread while a call runs with no mark waits for that call's end. The host
// thread that made a call waits for it holding nothing, so that it may be
// left at any moment; it reads its result by the call's number from a
// small ring the call thread fills.
//
// A fork. A child has only the thread that forked: pthread_atfork puts the
// state back to no call and no call thread here, the signal guard's
// handlers and registered temporaries in signals.cpp, and the streams in
// standard.cpp, so the child's first call starts afresh and its exit()
// removes nothing of the parent's.
//
// A cancel. The module's steps on a host thread block every signal with the
// system call itself, the C library's cancellation signal too, so an
// asynchronous pthread_cancel takes the thread only in the wait; the call
// is then marked as left by the unwinding (left_if_unwound).
//
// The cost. A hand-over is two futex words (`turn` one way, `word` the
// other), and each side looks for the answer for a few microseconds before
// it sleeps, so a call that touches no file costs a few microseconds, a
// small part of a thread's start; docs/performance.md has the figures.
//
// Why this shape. A thread per call, with the host's signals routed to it
// and handed back to the host's thread, ran host handlers on the module's
// thread and cost a thread's start per call; running the command on the
// host's thread would leave its state on the stack a jump goes back over.
// Letting the kernel deliver to the waiting host thread, as a worker pool
// that blocks signals in its workers does, needs no hand-over of signals at
// all; the one parked thread keeps the cost down, and pthread_atfork the
// child sound.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>

#include "sysio/call.h"
#include "sysio/waiting_open.h"

namespace oskel {

namespace {

static_assert(std::atomic<unsigned>::is_always_lock_free && sizeof(std::atomic<unsigned>) == sizeof(unsigned));

constexpr int result_slots = 4;
constexpr unsigned tag_mask = 0xffffff;  // a call's number as `hold` carries it
constexpr unsigned count_mask = 0xff;    // host handlers running, in `hold`

// A call's result, kept by its number until it is read.
struct call_result {
  std::atomic<unsigned> seq{0};
  int result = 1;
  int raised = 0;  // SIGPIPE and SIGXFSZ its writes raised, as bits
};

// The call's state. Calls are numbered from 1; `word` tells whether call
// `seq` runs. "Taker" is the host thread that takes the call (by a CAS of
// `word`) and hands it over; "call thread" is the module's thread.
struct call_state {
  // 2 * seq + 1 while call seq runs, 2 * seq once it is over. A futex word.
  // Written: by the taker (CAS from even to the next odd), by the call
  // thread (the even value once everything of the call is given back), by
  // a child after fork. Read and waited on: by every host thread that waits
  // for a call's end.
  std::atomic<unsigned> word{0};
  // The number of the call the call thread is to run. A futex word. Written
  // by the taker once the fields below are set; read and waited on by the
  // call thread.
  std::atomic<unsigned> turn{0};
  // Set by the call thread before it sleeps on `turn`, cleared when it
  // wakes; read by the taker, which wakes it only then.
  std::atomic<int> parked{0};
  // Written by the taker before `turn`, read by the call thread after it.
  int (*command)(int, char **) = nullptr;
  int argc = 0;
  char **argv = nullptr;  // copies; freed by the call thread
  sigset_t own_mask{};    // the call thread's mask for the call
  // The thread that made the running call, as the kernel knows it, or 0.
  // Written by the taker, cleared by the call thread at the call's end;
  // read by entrants and by the module's signal handlers.
  std::atomic<pid_t> owner{0};
  // (the call's number & tag_mask) << 8 | host handlers running on the
  // owner. Reset by the taker; counted up and down by the module's handlers
  // on the owner (host_handler_starts, host_handler_ends); a handler that
  // jumped leaves it counted. Read by entrants and at hold points.
  std::atomic<unsigned> hold{0};
  // The number of a call to end, or 0. Written by an entrant that found the
  // call left, cleared by the call thread at the call's end and by the
  // taker. Read at hold
  // points and for call_abandoned.
  std::atomic<unsigned> ended{0};
  // The number of a call whose owner was cancelled in its wait, or 0.
  // Written by the unwinding owner; read by entrants.
  std::atomic<unsigned> left{0};
  // Bumped after each change of `hold` or `ended`. A futex word: hold
  // points wait on it.
  std::atomic<unsigned> gate{0};
  // SIGPIPE and SIGXFSZ bits: written by the module's handler on the call
  // thread and by the call thread, read by it at the call's end.
  std::atomic<int> raised{0};
  // Results by number: written by the call thread before it releases
  // `word`, read by the owner after.
  call_result results[result_slots];
  // Whether the call thread exists in this process. Written by the taker
  // (and a child after fork), read by the taker.
  bool made = false;
};

call_state state;
thread_local bool on_call_thread = false;

template <class Word>
void futex_wait(Word &word, unsigned seen) {
  static_assert(sizeof(Word) == sizeof(int));
  ::syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

template <class Word>
void futex_wake(Word &word) {
  ::syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

pid_t this_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A hand-over between two threads is answered within microseconds, sooner
// than a thread asleep on a futex is woken: each side looks for the answer
// for a moment first, where there is another processor to give it. It
// yields between two looks, since the kernel may have put the other thread
// on this very processor to run next.
constexpr long spin_ns = 20 * 1000;

bool may_spin() {
  static const bool many = [] {
    cpu_set_t cpus;
    return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
  }();
  return many;
}

// True when `word` is no longer `seen` within spin_ns.
template <class Word>
bool spin_until_changed(const Word &word, unsigned seen) {
  if (!may_spin()) return false;
  timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (unsigned i = 1;; ++i) {
    if (word.load(std::memory_order_acquire) != seen) return true;
    ::sched_yield();
    if (i % 8 == 0) {
      timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > spin_ns) return false;
    }
  }
}

// The thread's mask, by the system call itself: the C library keeps its
// cancellation signal out of what pthread_sigmask blocks, and the module's
// steps on a host thread must not be cut short by it either.
void set_mask(const sigset_t &mask, sigset_t *was = nullptr) {
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, was, (NSIG - 1) / 8);
}

// Every signal blocked but the processor's faults, which are taken where
// they happen.
const sigset_t &all_but_faults() {
  static const sigset_t set = [] {
    sigset_t s;
    sigfillset(&s);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&s, fault);
    return s;
  }();
  return set;
}

void open_gate() {
  state.gate.fetch_add(1);
  futex_wake(state.gate);
}

unsigned tag(unsigned seq) { return seq & tag_mask; }
bool running(unsigned word) { return (word & 1) != 0; }

// True when call `seq` was left: this thread made it (it is in a handler on
// its own wait, or jumped out of it), a handler on the thread that made it
// has not returned, or that thread was cancelled in its wait.
bool was_left(unsigned seq, pid_t me) {
  const unsigned h = state.hold.load();
  return state.owner.load() == me || ((h >> 8) == tag(seq) && (h & count_mask) != 0) || state.left.load() == seq;
}

// Waits, with the host's mask, until `word` is no longer `seen`; the
// module's mask again after. A jump out of the wait leaves nothing: this
// thread holds nothing while it waits.
void wait_open(unsigned seen, const sigset_t &host_mask) {
  set_mask(host_mask);
  futex_wait(state.word, seen);
  set_mask(all_but_faults());
}

// How long a thread that ends a call waits between two tries to let the
// call thread out of the open of a FIFO (waiting_open.h).
constexpr long release_slice_ns = 1000 * 1000;

// Sleeps one such slice with the host's mask, as wait_open waits.
void sleep_open(const sigset_t &host_mask) {
  set_mask(host_mask);
  const timespec slice{0, release_slice_ns};
  ::nanosleep(&slice, nullptr);
  set_mask(all_but_faults());
}

// Until no call runs: a call left is ended, another thread's is waited for.
// An ended call that waits to open a FIFO is let out of the open, again
// each slice until it is (waiting_open.cpp). Returns the even word seen.
unsigned until_free(const sigset_t &host_mask) {
  const pid_t me = this_thread();
  for (;;) {
    const unsigned w = state.word.load();
    if (!running(w)) return w;
    const unsigned seq = w >> 1;
    if (was_left(seq, me) && state.ended.load() != seq) {
      state.ended.store(seq);
      open_gate();
    }
    if (state.ended.load() == seq && release_waiting_open())
      sleep_open(host_mask);
    else
      wait_open(w, host_mask);
  }
}

void *call_main(void *arg) {
  on_call_thread = true;
  auto done = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(arg));
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  for (;;) {
    unsigned seq;
    if (!spin_until_changed(state.turn, done)) {
      state.parked.store(1);
      while ((seq = state.turn.load(std::memory_order_acquire)) == done) futex_wait(state.turn, seq);
      state.parked.store(0);
    }
    seq = state.turn.load(std::memory_order_acquire);
    done = seq;
    if (std::memcmp(&mask, &state.own_mask, sizeof mask) != 0) {
      mask = state.own_mask;
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
    state.raised.store(0);
    const int result = state.command(state.argc, state.argv);
    // What the call's writes raised while the host blocks it is pending
    // here: taken, to be raised on the host's thread.
    for (int sig : {SIGPIPE, SIGXFSZ}) {
      if (!sigismember(&mask, sig)) continue;
      sigset_t pending, one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      const timespec now{0, 0};
      if (::sigpending(&pending) == 0 && sigismember(&pending, sig) && ::sigtimedwait(&one, nullptr, &now) == sig)
        state.raised.fetch_or(sig == SIGPIPE ? 1 : 2);
    }
    for (int i = 0; i < state.argc; ++i) std::free(state.argv[i]);
    delete[] state.argv;
    call_result &slot = state.results[seq % result_slots];
    slot.result = result;
    slot.raised = state.raised.load();
    slot.seq.store(seq, std::memory_order_release);
    unsigned ending = seq;
    state.ended.compare_exchange_strong(ending, 0);
    state.owner.store(0);
    state.word.store(2 * seq, std::memory_order_release);
    futex_wake(state.word);
  }
  return nullptr;
}

// Copies the strings the call reads, so that a host that leaves the call
// may reuse its own at once.
char **copy_args(int argc, const char *const *argv) {
  char **copy = new (std::nothrow) char *[argc > 0 ? argc + 1 : 1]();
  if (copy == nullptr) return nullptr;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    copy[i] = ::strdup(argv[i]);
    if (copy[i] == nullptr) {
      for (int j = 0; j < i; ++j) std::free(copy[j]);
      delete[] copy;
      return nullptr;
    }
  }
  return copy;
}

void in_child_after_fork() {
  state.word.store(state.word.load() & ~1u);
  state.made = false;
  state.parked.store(0);
  state.owner.store(0);
  state.hold.store(0);
  state.ended.store(0);
  state.left.store(0);
  waiting_open_after_fork();
}

// In the owner's wait: an unwinding that leaves it (the thread cancelled)
// marks the call as left.
struct left_if_unwound {
  unsigned seq;
  ~left_if_unwound() {
    if (seq != 0) {
      state.left.store(seq);
      open_gate();
      futex_wake(state.word);  // whoever waits for the call's end sees it left
    }
  }
};

// run_call on a thread whose signals are blocked; `host_mask` is the mask
// the host had. Returns with the host's mask.
int take_and_wait(int argc, const char *const *argv, int (*command)(int, char **), const sigset_t &host_mask) {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, in_child_after_fork) == 0;
  (void)registered;
  unsigned w = until_free(host_mask);
  while (!state.word.compare_exchange_weak(w, w + 3)) {
    if (running(w)) w = until_free(host_mask);
  }
  const unsigned seq = (w >> 1) + 1;
  state.owner.store(this_thread());
  state.hold.store(tag(seq) << 8);
  state.left.store(0);
  state.ended.store(0);
  char **copy = copy_args(argc, argv);
  if (copy == nullptr) {
    state.word.store(2 * seq);
    futex_wake(state.word);
    set_mask(host_mask);
    return 1;
  }
  state.command = command;
  state.argc = argc;
  state.argv = copy;
  state.own_mask = all_but_faults();
  for (int sig : {SIGPIPE, SIGXFSZ, SIGTTIN, SIGTTOU})
    if (!sigismember(&host_mask, sig)) sigdelset(&state.own_mask, sig);
  // A stop the terminal sends for the call thread's own transfers, where
  // the host leaves it the default action, is taken by that thread, so
  // that it stops where it is (the hidden entry stops the process before
  // it reads the modes of a terminal it is in the background of).
  // Looked at before the call's own handlers stand.
  sigset_t wait_mask = host_mask;
  for (int sig : {SIGTTIN, SIGTTOU}) {
    struct sigaction action;
    if (::sigaction(sig, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL)
      sigaddset(&wait_mask, sig);
  }
  state.turn.store(seq);  // seq_cst: ordered before the look at `parked`
  if (state.made) {
    if (state.parked.load() != 0) futex_wake(state.turn);
  } else {
    pthread_attr_t attr;
    pthread_t thread;
    state.made = ::pthread_attr_init(&attr) == 0 && ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                 ::pthread_create(&thread, &attr, call_main, reinterpret_cast<void *>(std::uintptr_t{seq - 1})) == 0;
    ::pthread_attr_destroy(&attr);
    if (!state.made) {
      // No thread to be had: the command runs here, as it would have
      // without one (a jump out of it is then the host's own risk).
      state.argv = nullptr;
      state.word.store(2 * seq);
      futex_wake(state.word);
      set_mask(host_mask);
      const int result = command(argc, copy);
      for (int i = 0; i < argc; ++i) std::free(copy[i]);
      delete[] copy;
      return result;
    }
  }
  {
    left_if_unwound mark{seq};
    set_mask(wait_mask);
    if (!spin_until_changed(state.word, 2 * seq + 1))
      while (state.word.load(std::memory_order_acquire) == 2 * seq + 1) futex_wait(state.word, 2 * seq + 1);
    mark.seq = 0;
  }
  set_mask(host_mask);
  // From here the host's mask stands: a jump now leaves nothing either.
  const call_result &slot = state.results[seq % result_slots];
  const int result = slot.seq.load(std::memory_order_acquire) == seq ? slot.result : 1;
  const int raised = slot.seq.load() == seq ? slot.raised : 0;
  if (raised & 1) ::raise(SIGPIPE);
  if (raised & 2) ::raise(SIGXFSZ);
  return result;
}

}  // namespace

int run_call(int argc, const char *const *argv, int (*command)(int argc, char **argv)) {
  if (on_call_thread) return command(argc, const_cast<char **>(argv));
  sigset_t host_mask;
  set_mask(all_but_faults(), &host_mask);
  return take_and_wait(argc, argv, command, host_mask);
}

void end_abandoned_call() {
  if (on_call_thread) return;
  sigset_t host_mask;
  set_mask(all_but_faults(), &host_mask);
  (void)until_free(host_mask);
  set_mask(host_mask);
}

void end_call_at_exit() {
  const unsigned w = state.word.load();
  if (!running(w) || on_call_thread) return;
  state.ended.store(w >> 1);
  open_gate();
  // A second at most: the process ends anyway. Slept in slices rather
  // than given to the futex as a timeout, whose time type a 32-bit build
  // with 64-bit time would not share with the kernel's call. A call that
  // waits to open a FIFO is let out of the open each slice.
  for (int slice = 0; slice < 1000 && state.word.load() == w; ++slice) {
    (void)release_waiting_open();
    const timespec one_ms{0, 1000 * 1000};
    ::nanosleep(&one_ms, nullptr);
  }
}

int call_hold_point() {
  if ((state.hold.load(std::memory_order_relaxed) & count_mask) == 0 && state.ended.load(std::memory_order_relaxed) == 0)
    return 0;
  for (;;) {
    const unsigned seen = state.gate.load();
    const unsigned w = state.word.load();
    if (!running(w)) return 0;
    const unsigned seq = w >> 1;
    if (state.ended.load() == seq) return 1;
    const unsigned h = state.hold.load();
    if ((h >> 8) != tag(seq) || (h & count_mask) == 0) return 0;
    futex_wait(state.gate, seen);
  }
}

bool call_abandoned() {
  const unsigned ended = state.ended.load(std::memory_order_relaxed);
  if (ended == 0) return false;
  const unsigned w = state.word.load();
  return running(w) && (w >> 1) == ended;
}

bool call_thread_takes(int sig) {
  if (!on_call_thread) return false;
  if (sig == SIGPIPE || sig == SIGXFSZ) {
    state.raised.fetch_or(sig == SIGPIPE ? 1 : 2);
  } else if (const pid_t owner = state.owner.load(); owner > 0) {
    // Sent to the process and taken here (a fault's number that the
    // processor did not report): the host's thread takes it instead.
    ::syscall(SYS_tgkill, ::getpid(), owner, sig);
  }
  return true;
}

unsigned host_handler_starts() {
  const unsigned w = state.word.load();
  const pid_t me = this_thread();
  if (!running(w) || state.owner.load() != me) return 0;
  const unsigned t = tag(w >> 1);
  unsigned h = state.hold.load();
  do {
    if ((h >> 8) != t || (h & count_mask) == count_mask) return 0;
  } while (!state.hold.compare_exchange_weak(h, h + 1));
  // A call another thread took meanwhile is not this thread's to hold.
  if (state.owner.load() != me) {
    host_handler_ends(t + 1);
    return 0;
  }
  return t + 1;
}

void host_handler_ends(unsigned mark) {
  if (mark == 0) return;
  const unsigned t = mark - 1;
  unsigned h = state.hold.load();
  do {
    if ((h >> 8) != t || (h & count_mask) == 0) return;
  } while (!state.hold.compare_exchange_weak(h, h - 1));
  open_gate();
}

}  // namespace oskel

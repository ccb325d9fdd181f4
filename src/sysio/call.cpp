// A host's call runs on a thread of the module's own; the host's thread
// waits for it with every signal blocked but the processor's faults, so
// that the signals the host's process takes during the call reach the
// call's thread, where the module's handlers treat them as ever (cleanup,
// the terminal, stops). A signal the host has a handler of its own for is
// handed back to the waiting host thread, which runs the handler there at
// once, as the kernel would have run it: with the host's mask, the
// handler's own and the signal's. When the handler returns, the host thread
// waits on. When it jumps out of the call (siglongjmp, as a host does to
// put a time limit on a call), nothing of the call is on the stack the host
// goes back to: the call's thread and its workers hold at their next read
// or write until the host's next call into the module, which ends them
// (their reads and writes fail, so everything the call held is given back
// as on any failure: the files closed, the temporaries removed, the buffers
// wiped, the terminal and the signal handlers restored), joins the thread,
// and only then starts. A handler that merely returns costs the call the
// time the handler takes.
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "sysio/call.h"

namespace oskel {

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

constexpr int queue_size = 32;
constexpr int forwarded_mark = 0x6f736b6c;  // the value a handed-over signal carries

struct call_record {
  pthread_t thread{};
  int (*command)(int, char **) = nullptr;
  int argc = 0;
  char **argv = nullptr;  // copies, freed with the record
  int result = 1;
  sigset_t host_mask{};   // the mask the host called with: the call's thread takes it
  sigset_t wait_mask{};   // the waiting thread's own mask, under its blocking of all
  std::atomic<int> events{0};      // bumped for the waiting thread (a futex word)
  std::atomic<int> done{0};
  std::atomic<int> waiting{0};     // the host thread waits and takes handed-over signals
  std::atomic<int> head{0}, tail{0};  // the handed-over signals, one writer (the call's thread)
  siginfo_t queue[queue_size];
};

// One call at a time: the current one, the host thread that made it, and
// whether one of the host's handlers runs on that thread (set for good by a
// handler that jumped).
std::atomic<call_record *> current{nullptr};
std::atomic<pthread_t> owner{};
std::atomic<pid_t> owner_tid{0};  // the same thread, as the kernel knows it
std::atomic<int> in_handler{0};
std::atomic<int> busy{0};  // a call is current; a futex word for other threads
// Where the waiting thread's stack stood when it ran the host's handler.
std::atomic<const void *> handler_frame{nullptr};
std::atomic<int> holds{0};    // host handlers running for the call
std::atomic<int> abandon{0};  // the call was left and is being ended
std::atomic<int> gate{0};     // bumped on each change of the two; a futex word
thread_local bool on_call_thread = false;
// The original siginfo of a signal handed over as a queued signal, by number.
siginfo_t stashed[NSIG];
std::atomic<int> stashed_set[NSIG];

void futex_wait(std::atomic<int> &word, int seen) {
  ::syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<int> &word) {
  ::syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// After a change of holds or abandon: whoever waits at a hold point looks again.
void open_gate() {
  gate.fetch_add(1);
  futex_wake(gate);
}

void notify(call_record *rec) {
  rec->events.fetch_add(1);
  futex_wake(rec->events);
}

void free_record(call_record *rec) {
  for (int i = 0; i < rec->argc; ++i) std::free(rec->argv[i]);
  delete[] rec->argv;
  delete rec;
}

// The call's thread outside the module's signal handling: it takes only
// the signals its own writes raise (SIGPIPE, SIGXFSZ) and the processor's
// faults, so that no host handler runs on it; the rest wait.
void refuse_signals(const sigset_t &host_mask) {
  sigset_t blocked;
  sigfillset(&blocked);
  for (int own : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGPIPE, SIGXFSZ})
    if (!sigismember(&host_mask, own)) sigdelset(&blocked, own);
  ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
}

void *call_main(void *arg) {
  auto *rec = static_cast<call_record *>(arg);
  on_call_thread = true;
  refuse_signals(rec->host_mask);
  rec->result = rec->command(rec->argc, rec->argv);
  // Nothing the call holds is left: it can be told it is done.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  rec->done.store(1);
  notify(rec);
  return nullptr;
}

// Runs the host's handler for a handed-over signal on the waiting thread.
// A handler that jumps leaves in_handler and the hold set: the call holds.
[[gnu::noinline]] bool stack_grows_down(const void *outer) {
  return __builtin_frame_address(0) < outer;
}

// True when this thread runs deeper on its stack than it did at `frame`: in
// a handler that runs there, not after a jump out of it.
[[gnu::noinline]] bool deeper_than(const void *frame) {
  static const bool down = stack_grows_down(__builtin_frame_address(0));
  const void *here = __builtin_frame_address(0);
  return down ? here < frame : here > frame;
}

[[gnu::noinline]] void run_handed_over(call_record *rec, siginfo_t &info) {
  handler_frame.store(__builtin_frame_address(0));
  in_handler.store(1);
  holds.fetch_add(1);
  ucontext_t context;
  ::getcontext(&context);
  context.uc_sigmask = rec->wait_mask;
  run_host_handler(info.si_signo, &info, &context, rec->wait_mask);
  release_host_signal();
  in_handler.store(0);
}

// Blocks on this thread every signal but the processor's faults, and
// stores the mask it had in `was`. The module's own steps on a host thread
// run so, and a host handler runs only where this code calls it, so that
// no jump can leave in the middle of them; the signals the process takes
// meanwhile reach the call's thread.
void block_all_but_faults(sigset_t &was) {
  sigset_t all;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
  ::pthread_sigmask(SIG_BLOCK, &all, &was);
}

// Waits on this thread, its signals blocked, for the call to end, running
// the host's handlers for the signals it hands over as if they interrupted
// `host_mask`.
void wait_for(call_record *rec, const sigset_t &host_mask) {
  rec->wait_mask = host_mask;
  owner.store(::pthread_self());
  owner_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  in_handler.store(0);
  rec->waiting.store(1);
  for (;;) {
    const int seen = rec->events.load();
    // Done is set only once the call's thread hands nothing over any more:
    // what it handed over before is run first.
    const bool done = rec->done.load() != 0;
    while (rec->tail.load() != rec->head.load(std::memory_order_acquire)) {
      siginfo_t info = rec->queue[rec->tail.load() % queue_size];
      rec->tail.fetch_add(1);
      run_handed_over(rec, info);
    }
    if (done) break;
    futex_wait(rec->events, seen);
  }
  rec->waiting.store(0);
}

// Copies the strings the call reads, so that a host that jumps out of it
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

void end_call(call_record *rec) {
  ::pthread_join(rec->thread, nullptr);
  current.store(nullptr);
  free_record(rec);
  holds.store(0);
  abandon.store(0);
  open_gate();
  busy.store(0);
  futex_wake(busy);
}

// end_abandoned_call on a thread whose signals are blocked; `host_mask` is
// the mask the host had.
bool end_abandoned(const sigset_t &host_mask) {
  if (on_call_thread) return false;
  for (;;) {
    if (current.load() == nullptr) return false;
    const bool mine = ::pthread_equal(owner.load(), ::pthread_self()) != 0;
    // A handler of the host's that the call handed a signal to enters the
    // module: the call goes on.
    if (mine && in_handler.load() != 0 && deeper_than(handler_frame.load())) return true;
    // The thread that made the call enters again, or another does while a
    // handler of the host's has not returned from it: the call was left.
    if (mine || in_handler.load() != 0) break;
    // Another thread's call runs: this one waits for its end.
    futex_wait(busy, 1);
  }
  call_record *rec = current.load();
  if (rec == nullptr) return false;
  abandon.store(1);
  open_gate();
  wait_for(rec, host_mask);
  end_call(rec);
  return false;
}

}  // namespace

bool end_abandoned_call() {
  sigset_t host_mask;
  block_all_but_faults(host_mask);
  const bool running = end_abandoned(host_mask);
  ::pthread_sigmask(SIG_SETMASK, &host_mask, nullptr);
  return running;
}

namespace {

int start_and_wait(int argc, const char *const *argv, int (*command)(int, char **), const sigset_t &host_mask) {
  // A command from a handler of the host's while a call runs would run
  // beside it: refused.
  if (end_abandoned(host_mask)) return 1;
  auto *rec = new (std::nothrow) call_record;
  if (rec == nullptr) return 1;
  rec->command = command;
  rec->argc = argc;
  rec->argv = copy_args(argc, argv);
  rec->host_mask = host_mask;
  if (rec->argv == nullptr) {
    delete rec;
    return 1;
  }
  owner.store(::pthread_self());
  owner_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  in_handler.store(0);
  busy.store(1);
  current.store(rec);
  if (::pthread_create(&rec->thread, nullptr, call_main, rec) != 0) {
    // No thread to be had: the command runs here, as it would have without
    // one (a jump out of it is then the host's own risk).
    current.store(nullptr);
    busy.store(0);
    futex_wake(busy);
    ::pthread_sigmask(SIG_SETMASK, &host_mask, nullptr);
    const int result = command(rec->argc, rec->argv);
    sigset_t ignored;
    block_all_but_faults(ignored);
    free_record(rec);
    return result;
  }
  wait_for(rec, host_mask);
  const int result = rec->result;
  end_call(rec);
  return result;
}

}  // namespace

void end_call_at_exit() {
  call_record *rec = current.load();
  if (rec == nullptr || on_call_thread) return;
  abandon.store(1);
  open_gate();
  // A second at most: the process ends anyway.
  for (int slice = 0; slice < 100 && rec->done.load() == 0; ++slice) {
    const int seen = rec->events.load();
    if (rec->done.load() != 0) break;
    const timespec ten_ms{0, 10 * 1000 * 1000};
    ::syscall(SYS_futex, reinterpret_cast<int *>(&rec->events), FUTEX_WAIT_PRIVATE, seen, &ten_ms, nullptr, 0);
  }
}

int run_call(int argc, const char *const *argv, int (*command)(int argc, char **argv)) {
  if (on_call_thread) return command(argc, const_cast<char **>(argv));
  // From here to the end no host handler runs but those the wait runs; the
  // signals that came meanwhile are taken once the mask is the host's again.
  sigset_t host_mask;
  block_all_but_faults(host_mask);
  const int result = start_and_wait(argc, argv, command, host_mask);
  ::pthread_sigmask(SIG_SETMASK, &host_mask, nullptr);
  return result;
}

void call_takes_signals() {
  call_record *rec = current.load();
  if (on_call_thread && rec != nullptr) ::pthread_sigmask(SIG_SETMASK, &rec->host_mask, nullptr);
}

void call_refuses_signals() {
  call_record *rec = current.load();
  if (on_call_thread && rec != nullptr) refuse_signals(rec->host_mask);
}

int call_hold_point() {
  if (holds.load(std::memory_order_relaxed) == 0 && abandon.load(std::memory_order_relaxed) == 0) return 0;
  if (!on_call_thread && current.load() == nullptr) return 0;
  for (;;) {
    const int seen = gate.load();
    if (abandon.load() != 0) return 1;
    if (holds.load() == 0) return 0;
    futex_wait(gate, seen);
  }
}

bool call_abandoned() { return abandon.load(std::memory_order_relaxed) != 0 && current.load() != nullptr; }

bool forward_to_host(int sig, const siginfo_t *info) {
  if (!on_call_thread) return false;
  // Whatever comes of it, a host handler never runs on a call's thread: a
  // jump from there would land on another thread's stack.
  call_record *rec = current.load();
  if (rec == nullptr || sig <= 0 || sig >= NSIG) return true;
  if (rec->waiting.load() != 0 && in_handler.load() == 0 &&
      rec->head.load() - rec->tail.load() < queue_size) {
    siginfo_t &slot = rec->queue[rec->head.load() % queue_size];
    if (info != nullptr) {
      slot = *info;
    } else {
      std::memset(&slot, 0, sizeof slot);
      slot.si_signo = sig;
    }
    rec->head.fetch_add(1, std::memory_order_release);
    notify(rec);
    return true;
  }
  // The host's thread is not waiting to take it (one of its handlers runs,
  // or it left the call): the signal is sent to that thread, to be taken
  // there as any signal is.
  if (info != nullptr) stashed[sig] = *info;
  stashed_set[sig].store(info != nullptr ? 1 : 0);
  siginfo_t mark;
  std::memset(&mark, 0, sizeof mark);
  mark.si_signo = sig;
  mark.si_code = SI_QUEUE;
  mark.si_pid = ::getpid();
  mark.si_uid = ::getuid();
  mark.si_value.sival_int = forwarded_mark;
  if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), owner_tid.load(), sig, &mark) != 0) {
    stashed_set[sig].store(0);
    ::pthread_kill(owner.load(), sig);
  }
  return true;
}

bool take_forwarded(int sig, siginfo_t *info) {
  if (info == nullptr || info->si_code != SI_QUEUE || info->si_pid != ::getpid() ||
      info->si_value.sival_int != forwarded_mark || current.load() == nullptr)
    return false;
  if (sig > 0 && sig < NSIG && stashed_set[sig].exchange(0) != 0) *info = stashed[sig];
  holds.fetch_add(1);
  return true;
}

void release_host_signal() {
  if (holds.fetch_sub(1) == 1) open_gate();
}

}  // namespace oskel

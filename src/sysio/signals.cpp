// Interrupted commands leave no temporary file and no silent terminal.
//
// The handler runs only async-signal-safe calls (unlink, tcsetattr,
// sigaction, raise): it removes the temporary files, reinstates the saved
// terminal state, puts back the handler that was there before and raises the
// signal again, so the process ends (or a host's handler runs) as it would have.
#include <csignal>
#include <termios.h>
#include <unistd.h>

#include "sysio/sysio.h"
#include "sysio/cleanup.h"

namespace oskel {

namespace {

// Besides the requests to stop, a closed pipe on standard output and the file
// size limit would end the process in the middle of a write.
constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
constexpr int max_temps = 8;

const char *volatile temps[max_temps];
const struct termios *volatile terminal;
struct sigaction previous[sizeof signals / sizeof signals[0]];
bool installed[sizeof signals / sizeof signals[0]];
int depth;

void on_signal(int sig) {
  for (const char *path : temps)
    if (path != nullptr) ::unlink(path);
  if (const struct termios *t = terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, t);
  for (std::size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i)
    if (signals[i] == sig && installed[i]) ::sigaction(sig, &previous[i], nullptr);
  ::raise(sig);  // blocked until this handler returns, then delivered as before
}

}  // namespace

namespace cleanup {

void add_temp(const char *path) {
  for (auto &slot : temps)
    if (slot == nullptr) {
      slot = path;
      return;
    }
}

void remove_temp(const char *path) {
  for (auto &slot : temps)
    if (slot == path) slot = nullptr;
}

void set_terminal(const struct termios *saved) { terminal = saved; }
void clear_terminal() { terminal = nullptr; }

}  // namespace cleanup

signal_guard::signal_guard() {
  if (depth++ > 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : signals) sigaddset(&action.sa_mask, sig);
  for (std::size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
    installed[i] = false;
    if (::sigaction(signals[i], nullptr, &previous[i]) != 0) continue;
    // A signal the process ignores stays ignored.
    if (previous[i].sa_handler == SIG_IGN) continue;
    installed[i] = ::sigaction(signals[i], &action, nullptr) == 0;
  }
}

signal_guard::~signal_guard() {
  if (--depth > 0) return;
  for (std::size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i)
    if (installed[i]) ::sigaction(signals[i], &previous[i], nullptr);
}

}  // namespace oskel

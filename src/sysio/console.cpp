// Console input for the dialogues and the signature key text.
//
// Standard input is read straight from descriptor 0, one byte at a time, so
// that an answer takes exactly the bytes of its line: when the same pipe
// carries a file after the answers (`--file /dev/stdin`), every byte after
// them is still there for it. A buffered stream would take a whole block.
// Bytes that a host's stdin stream already holds, read ahead or pushed back,
// come before anything still in the descriptor, so they are taken first.
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "sysio/console.h"
#include "sysio/io.h"

namespace oskel {

namespace {

// The count of bytes the stdin stream holds unread. glibc keeps them in its
// get area; while it hands out pushed-back bytes from its backup area, the
// rest of the main get area waits behind them.
std::size_t stdin_held() {
#ifdef __GLIBC__
  constexpr int in_backup = 0x100;  // glibc's flag for reading the backup area
  std::FILE *f = stdin;
  std::size_t n = static_cast<std::size_t>(f->_IO_read_end - f->_IO_read_ptr);
  if ((f->_flags & in_backup) != 0) n += static_cast<std::size_t>(f->_IO_save_end - f->_IO_save_base);
  return n;
#else
  return 0;
#endif
}

}  // namespace

int console_getc(console_input &in) {
  if (in.ended) return -1;
  if (in.bytes != nullptr) {
    if (in.at == in.size) {
      in.ended = true;
      return -1;
    }
    const int c = in.bytes[in.at++];
    in.mid_line = c != '\n';
    return c;
  }
  if (stdin_held() > 0) {
    int c = std::getc(stdin);
    if (c != EOF) {
      in.mid_line = c != '\n';
      return c;
    }
  }
  for (;;) {
    unsigned char c;
    // Waited for in slices, so that a call ended meanwhile reads no more.
    if (await(STDIN_FILENO, POLLIN) != 0) {
      in.ended = true;
      return -1;
    }
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got == 1) {
      in.mid_line = c != '\n';
      return c;
    }
    // A descriptor left non-blocking by someone else is waited on again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // The end, or an input that cannot be read: no more answers come.
    in.ended = true;
    return -1;
  }
}

bool console_at_terminal(const console_input &in) { return in.bytes == nullptr && ::isatty(STDIN_FILENO) != 0; }

void console_finish_line(console_input &in) {
  if (in.ended || !in.mid_line || !console_at_terminal(in)) return;
  in.mid_line = false;
  // Only what is there already. A terminal in its usual (canonical) mode
  // hands out a line only once it is ended, so the rest of a line that was
  // ended by Enter is whole in it, and FIONREAD counts the ended lines
  // alone; a line longer than the terminal keeps (4095 bytes) is cut there
  // by the terminal and still ends with its newline. A line ended by Ctrl-D
  // has nothing more to give, and a terminal a host set to read byte by
  // byte gives up what has been typed so far.
  for (;;) {
    int c = EOF;
    if (stdin_held() > 0) {
      c = std::getc(stdin);
    } else {
      int ready = 0;
      unsigned char b;
      if (::ioctl(STDIN_FILENO, FIONREAD, &ready) != 0 || ready <= 0 || ::read(STDIN_FILENO, &b, 1) != 1) return;
      c = b;
    }
    if (c == EOF || c == '\n') return;
  }
}

void console_unget(console_input &in, int c) {
  if (in.bytes == nullptr) {
    std::ungetc(c, stdin);
  } else if (in.at > 0) {
    --in.at;
    in.ended = false;
  }
}

}  // namespace oskel

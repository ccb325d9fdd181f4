// Reading answers at the console: the bytes of the dialogues and the key
// text, taken one at a time.
#ifndef OSKEL_SYSIO_CONSOLE_H
#define OSKEL_SYSIO_CONSOLE_H

#include <cstddef>

namespace oskel {

// Console input, read byte by byte from standard input so that an answer
// takes exactly its own bytes. Once the input has ended (or cannot be read),
// every later read through the same console_input ends at once. Given
// `bytes`, the answers are read from those instead, with no system call and
// as from a pipe: the dialogues' reading rules over a buffer.
struct console_input {
  bool ended = false;
  bool mid_line = false;  // the last byte taken was not a newline
  const unsigned char *bytes = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;  // the next byte of `bytes`
};
// The next byte of the input, or -1 at its end.
int console_getc(console_input &in);
// True when the input is standard input and a terminal: one typed line is
// one answer there.
bool console_at_terminal(const console_input &in);
// At a terminal, drops what is left of the line the last byte was taken
// from (the rest of an answer that was too long or mistyped), so that it
// reaches neither the next prompt nor whatever reads the terminal next: a
// shell would show it and run it as a command. Lines typed ahead stay; a
// pipe or file is left as it is.
void console_finish_line(console_input &in);
// Puts one byte back, where the next read of the input (for standard
// input, the module's or the host's) finds it first.
void console_unget(console_input &in, int c);

}  // namespace oskel

#endif

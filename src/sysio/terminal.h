// The hidden entry: a terminal kept from showing what is typed, and given
// back as it was.
#ifndef OSKEL_SYSIO_TERMINAL_H
#define OSKEL_SYSIO_TERMINAL_H

namespace oskel {

// While alive, and when standard input is a terminal, switches echo off.
// On destruction it restores the saved terminal state and writes the
// newline that the hidden Enter did not show.
struct hidden_entry {
  bool active = false;
  hidden_entry();
  hidden_entry(const hidden_entry &) = delete;
  hidden_entry &operator=(const hidden_entry &) = delete;
  ~hidden_entry();
};

}  // namespace oskel

#endif

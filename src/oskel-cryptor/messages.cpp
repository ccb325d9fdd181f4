// Help text and error lines. Every message goes to standard output; nothing
// is written to standard error.
#include <cstdio>

#include "oskel-cryptor/oskel-cryptor.h"
#include "oskel-cryptor/messages.h"

namespace oskel {

void error_line(const char *message) {
  // The message is data, never a format.
  std::fputs("\033[1moskel-cryptor: \033[91m", stdout);
  std::fputs(message, stdout);
  std::fputs("\033[0m\n", stdout);
}

void print_help() { std::fputs(help_text, stdout); }

}  // namespace oskel

extern "C" {

void _put_oskel_help(void) { oskel::print_help(); }

void _file_read_error(void) { oskel::error_line(oskel::msg_file_read); }

}  // extern "C"

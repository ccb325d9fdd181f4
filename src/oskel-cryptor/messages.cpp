// Help text, prompts and error lines. Prompts and error lines go to the
// message stream: standard output, unless the running command writes its
// target there (then standard error, so that the target's bytes stay
// alone). Help and version always go to standard output.
#include <cstdio>
#include <cstring>

#include "oskel-cryptor/oskel-cryptor.h"
#include "oskel-cryptor/messages.h"
#include "sysio/process.h"

namespace oskel {

void error_line(const char *message, const char *arg) {
  std::FILE *out = message_stream();
  std::fputs("\033[1moskel-cryptor: \033[91m", out);
  // The message and the argument are data, never a format: the argument
  // takes the place of the message's "%s", byte for byte.
  const char *slot = arg != nullptr ? std::strstr(message, "%s") : nullptr;
  if (slot == nullptr) {
    std::fputs(message, out);
  } else {
    std::fwrite(message, 1, static_cast<std::size_t>(slot - message), out);
    std::fputs(arg, out);
    std::fputs(slot + 2, out);
  }
  std::fputs("\033[0m\n", out);
}

void prompt(const char *text) {
  std::FILE *out = message_stream();
  std::fputs(text, out);
  std::fflush(out);
}

void print_help() { std::fputs(help_text, stdout); }

}  // namespace oskel

extern "C" {

void _put_oskel_help(void) { oskel::print_help(); }

void _file_read_error(void) { oskel::error_line(oskel::msg_file_read); }

}  // extern "C"

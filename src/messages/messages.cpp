// Prompts and error lines, each written to the message stream.
#include <cstdio>
#include <cstring>

#include "messages/messages.h"
#include "oskel/oskel-cryptor.h"
#include "sysio/standard.h"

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

int fail(const char *message) {
  error_line(message);
  return 1;
}

void prompt(const char *text) {
  std::FILE *out = message_stream();
  std::fputs(text, out);
  std::fflush(out);
}

}  // namespace oskel

extern "C" void _file_read_error(void) { oskel::error_line(oskel::msg_file_read); }

// The signature command: key text in, 256-byte key table out.
#include "keygen/keygen.h"
#include "modestate/modestate.h"
#include "messages/messages.h"
#include "sysio/call.h"
#include "output/command.h"
#include "sysio/console.h"
#include "sysio/terminal.h"
#include "output/output.h"
#include "sysio/secrets.h"

namespace oskel {

int read_key_text(console_input &in, char (&text)[console_key_max + 1]) {
  prompt("Signature key: ");
  bool empty_line = false;
  {
    hidden_entry hidden;
    std::size_t n = 0;
    while (n < console_key_max) {
      int c = console_getc(in);
      if (c < 0) break;
      if (c == '\n') {
        console_unget(in, c);
        empty_line = (n == 0);
        break;
      }
      text[n++] = static_cast<char>(c);
    }
    text[n] = '\0';
    console_finish_line(in);
  }
  if (!empty_line) return 0;
  error_line(msg_key_read);
  return 1;
}

}  // namespace oskel

namespace {

// The key text from standard input.
int read_console_key(char (&text)[oskel::console_key_max + 1]) {
  oskel::console_input in;
  return oskel::read_key_text(in, text);
}

}  // namespace

static int create_sig(const char *path) {
  using namespace oskel;
  // The target is prepared before the key text is asked for, so a path that
  // cannot be written fails first.
  command_files files(path);
  if (open_command(files, {{path, file_role::target}}) != 0) return fail(msg_file_read);
  secret<key_table> held_table;
  secret<char[console_key_max + 1]> held_text;
  key_table &table = held_table.value;
  char(&text)[console_key_max + 1] = held_text.value;
  static_assert(api_key_max < sizeof text);

  if (api_mode())
    copy_host_text(text, __QEMLOR_api_datakey, api_key_max);
  else if (read_console_key(text) != 0)
    return 1;  // an empty key line writes nothing

  generate_table(text, table);
  if (out_write(files.out, table.data(), table.size()) != 0 || out_commit(files.out) != 0) return fail(msg_file_read);
  return 0;
}

// Runs on a thread of the module's own, so that a host that jumps out of the
// call leaves nothing behind on its stack (sysio/call.h).
extern "C" int __create_sig(const char *path) {
  const char *args[] = {path};
  return oskel::run_call(1, args, [](int, char **a) { return create_sig(a[0]); });
}

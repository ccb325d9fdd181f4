// Where login and password come from: the host, the console or the default
// pair of the installation, as the mode state says at the moment a command
// needs them.
#include <cstring>

#include "credentials/dialogues.h"
#include "credentials/credentials.h"
#include "messages/messages.h"
#include "modestate/modestate.h"
#include "sysio/secrets.h"
#include "oskel_defaults.h"

namespace oskel {

namespace {

enum class source { api, console, defaults };

// User flag 0 means the default pair in either mode; 1 asks at the console
// unless the host has switched to API mode; any other non-zero value takes
// the host's texts.
source select_source() {
  if (__QEMLOR_users == 0) return source::defaults;
  if (!api_mode() && __QEMLOR_users == 1) return source::console;
  return source::api;
}

// Both user-file commands take the same pair from here, so a file written
// with the defaults opens with them.
constexpr char default_login[] = OSKEL_DEFAULT_LOGIN;
constexpr char default_password[] = OSKEL_DEFAULT_PASSWORD;
static_assert(sizeof default_login - 1 <= credential_max);
static_assert(sizeof default_password - 1 <= credential_max);

// A line of the user file ends at its newline, so a host's login or
// password written there may not hold one: the one trailing newline that
// the decryption command drops from the host's texts is dropped here too,
// and any other is refused.
bool fits_a_line(char *text) {
  std::size_t n = std::strlen(text);
  if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  return std::memchr(text, '\n', n) == nullptr;
}

}  // namespace

int obtain_credentials(credential_use use, credentials &out) {
  wipe(&out, sizeof out);
  switch (select_source()) {
    case source::api:
      copy_host_text(out.login, __QEMLOR_api_login, credential_max);
      copy_host_text(out.password, __QEMLOR_api_password, credential_max);
      if (use == credential_use::create && !(fits_a_line(out.login) && fits_a_line(out.password))) {
        wipe(&out, sizeof out);
        error_line(msg_login);
        return 1;
      }
      return 0;
    case source::defaults:
      copy_host_text(out.login, default_login, credential_max);
      copy_host_text(out.password, default_password, credential_max);
      return 0;
    case source::console:
      break;
  }
  if (use == credential_use::read) {
    reading_dialogue(out);
    return 0;
  }
  if (creation_dialogue(out) != 0) {
    // Nothing half-entered is handed back.
    wipe(&out, sizeof out);
    return 1;
  }
  return 0;
}

}  // namespace oskel

// The two console dialogues, called by the source selection in this folder.
#ifndef OSKEL_CREDENTIALS_DIALOGUES_H
#define OSKEL_CREDENTIALS_DIALOGUES_H

#include "credentials/credentials.h"
#include "sysio/console.h"

namespace oskel {

// Asks for login, password and the password again, one character at a time.
// Returns 0, or 1 after printing "The password was repeated incorrectly!".
// `out` must be zero-filled.
[[nodiscard]] int creation_dialogue(credentials &out);

// Asks for login and password, one line of at most 32 bytes each; the
// newline stays in the entry. At a terminal a longer line is cut to 31 bytes
// and a newline. Never fails. `out` must be zero-filled.
void reading_dialogue(credentials &out);

// The same, reading the answers from `in` (standard input, or bytes in
// memory) from where it stands.
[[nodiscard]] int creation_dialogue(console_input &in, credentials &out);
void reading_dialogue(console_input &in, credentials &out);

}  // namespace oskel

#endif

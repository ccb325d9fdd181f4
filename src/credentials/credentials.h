/* Credentials: where login and password come from, and the console dialogues. */
#ifndef OSKEL_CREDENTIALS_H
#define OSKEL_CREDENTIALS_H

#ifdef __cplusplus
#include <cstddef>

namespace oskel {

// Longest login or password, in bytes.
inline constexpr std::size_t credential_max = 31;

// Room for a credential, the newline the reading dialogue keeps, and the terminator.
struct credentials {
  char login[credential_max + 2];
  char password[credential_max + 2];
};

enum class credential_use {
  create,  // the encryption command: the creation dialogue asks twice
  read,    // the decryption command: the reading dialogue asks once
};

// Fills `out` (zero-filled first) from the source the mode state selects.
// Returns 0, or 1 after printing "The password was repeated incorrectly!"
// (the creation dialogue) or "The password or login is incorrect!" (a host's
// login or password for a new user file that holds a newline other than one
// at its end, which is dropped).
[[nodiscard]] int obtain_credentials(credential_use use, credentials &out);

}  // namespace oskel
#endif

#endif

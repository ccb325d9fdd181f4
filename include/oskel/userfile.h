/* User files: the encryption and decryption commands.
 * Compiles as C89 and as C++98. */
#ifndef OSKEL_USERFILE_H
#define OSKEL_USERFILE_H

#include "oskel/visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encrypts input_path into a new user file at user_path under the key table
 * of sig_path. Returns 0 on success, 1 on failure. */
OSKEL_API int __create_user(const char *sig_path, const char *user_path, const char *input_path);

/* Checks the credentials against user_path and decrypts it into out_path.
 * Returns 0 on success, 1 on failure. */
OSKEL_API int __read_user(const char *sig_path, const char *user_path, const char *out_path);

#ifdef __cplusplus
}
#endif

#endif

/* User files: the encryption and decryption commands.
 * This header compiles as C and as C++. */
#ifndef OSKEL_USERFILE_H
#define OSKEL_USERFILE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Encrypts input_path into a new user file at user_path under the key table
 * of sig_path. Returns 0 on success, 1 on failure. */
int __create_user(const char *sig_path, const char *user_path, const char *input_path);

/* Checks the credentials against user_path and decrypts it into out_path.
 * Returns 0 on success, 1 on failure. */
int __read_user(const char *sig_path, const char *user_path, const char *out_path);

#ifdef __cplusplus
}
#endif

#endif

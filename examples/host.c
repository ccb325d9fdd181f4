/* A C host that embeds the oskel module through API mode.
 *
 *   oskel-example-c KEY_FILE USER_FILE INPUT OUTPUT
 *
 * Reads three lines from standard input: the login, the password and the
 * signature key text. It writes the signature file KEY_FILE from the key
 * text, encrypts INPUT into the user file USER_FILE for that login and
 * password, and decrypts USER_FILE again into OUTPUT. The files are the
 * program's own: "oskel-cryptor -t KEY_FILE --user USER_FILE --file OUT"
 * opens USER_FILE with the same login and password, and
 * "oskel-cryptor --sig KEY_FILE" makes the same signature file from the
 * same key text.
 *
 * Written in C89, so it builds with every C compiler a host may use:
 *   cc host.c $(pkg-config --cflags --libs oskel) -o oskel-example-c
 */
#include <stdio.h>
#include <string.h>

#include <oskel/oskel.h>

/* Reads one line into buf (size bytes) and drops its newline. Returns 0, or
 * 1 at the end of input or for a line that does not fit. */
static int read_line(char *buf, size_t size) {
  size_t n;
  if (fgets(buf, (int)size, stdin) == NULL) return 1;
  n = strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') {
    buf[n - 1] = '\0';
    return 0;
  }
  return feof(stdin) ? 0 : 1;
}

/* Zeroes a secret in a way the compiler keeps. */
static void wipe(char *p, size_t n) {
  volatile char *v = p;
  while (n--) *v++ = 0;
}

int main(int argc, char **argv) {
  const char *key_file, *user_file, *input, *output;
  /* The module keeps references to these texts, not copies, so they must
   * stay valid while API mode is on. It uses at most 31 bytes of each. */
  static char login[128], password[128], datakey[128];
  int rc;

  if (argc != 5) {
    fprintf(stderr, "usage: %s KEY_FILE USER_FILE INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  key_file = argv[1];
  user_file = argv[2];
  input = argv[3];
  output = argv[4];

  if (read_line(login, sizeof login) || read_line(password, sizeof password) ||
      read_line(datakey, sizeof datakey)) {
    fprintf(stderr, "%s: expected three lines on standard input: "
                    "login, password, signature key text\n", argv[0]);
    return 2;
  }

  __set_api_mode(login, password, datakey);
  __use_users(1); /* the host's login and password, not the default pair */

  /* Each call prints its own error line on standard output and returns 1
   * on failure; the process goes on either way. */
  rc = __create_sig(key_file);
  if (rc == 0) rc = __create_user(key_file, user_file, input);
  if (rc == 0) rc = __read_user(key_file, user_file, output);

  __api_detach();
  wipe(login, sizeof login);
  wipe(password, sizeof password);
  wipe(datakey, sizeof datakey);

  if (rc == 0)
    printf("Wrote %s, %s and %s.\n", key_file, user_file, output);
  return rc;
}

/* A C host: encrypts and decrypts a file through API mode with its own
 * credentials, then checks that the wrong credentials are refused. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "oskel/oskel.h"

static long slurp(const char *path, char *buf, long cap) {
  FILE *f = fopen(path, "rb");
  if (!f) return -1;
  long n = (long)fread(buf, 1, (size_t)cap, f);
  fclose(f);
  return n;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  char dir[] = "/tmp/oskel-host-XXXXXX";
  if (!mkdtemp(dir)) return 2;
  char sig[512], plain[512], user[512], out[512];
  snprintf(sig, sizeof sig, "%s/key.sig", argv[1]);
  snprintf(plain, sizeof plain, "%s/plain.bin", argv[1]);
  snprintf(user, sizeof user, "%s/alice.bin", dir);
  snprintf(out, sizeof out, "%s/out.bin", dir);

  int failures = 0;
  __set_api_mode("alice", "s3cret pass", "unused");
  __use_users(1);
  if (__create_user(sig, user, plain) != 0) failures++;

  /* The user file is the known answer for these credentials. */
  static char expected[8192], got[8192];
  char known[512];
  snprintf(known, sizeof known, "%s/alice.bin", argv[1]);
  long n_expected = slurp(known, expected, sizeof expected);
  long n_got = slurp(user, got, sizeof got);
  if (n_expected <= 0 || n_got != n_expected || memcmp(expected, got, (size_t)n_got) != 0) failures++;

  if (__read_user(sig, user, out) != 0) failures++;
  static char original[8192];
  long n_plain = slurp(plain, original, sizeof original);
  n_got = slurp(out, got, sizeof got);
  if (n_plain <= 0 || n_got != n_plain || memcmp(original, got, (size_t)n_got) != 0) failures++;

  /* One trailing newline of each supplied text is removed before the
   * comparison, as it is from the stored lines. */
  unlink(out);
  __set_api_mode("alice\n", "s3cret pass\n", "unused");
  if (__read_user(sig, user, out) != 0) failures++;
  n_got = slurp(out, got, sizeof got);
  if (n_got != n_plain || memcmp(original, got, (size_t)n_got) != 0) failures++;
  __set_api_mode("alice\n\n", "s3cret pass", "unused");
  if (__read_user(sig, user, out) != 1) failures++;

  /* Other credentials are refused and leave the output as it was. */
  __set_api_mode("alice", "wrong", "unused");
  if (__read_user(sig, user, out) != 1) failures++;

  /* Written into a user file, a host's login and password lose one trailing
   * newline, as they do when compared. One that still holds a newline
   * cannot be a line of the file: it is refused with the owner's error line
   * and the user file keeps its bytes. */
  static const struct {
    const char *login, *password;
    int result;
    const char *as_login, *as_password; /* what decrypts the file written */
  } texts[] = {
      {.login = "alice\n", .password = "s3cret pass", .result = 0, .as_login = "alice", .as_password = "s3cret pass"},
      {.login = "alice", .password = "s3cret pass\n", .result = 0, .as_login = "alice\n", .as_password = "s3cret pass"},
      {.login = "\n", .password = "\n", .result = 0, .as_login = "", .as_password = ""},
      {.login = "al\nice", .password = "s3cret pass", .result = 1, .as_login = 0, .as_password = 0},
      {.login = "alice", .password = "s3cret\npass", .result = 1, .as_login = 0, .as_password = 0},
      {.login = "alice\n\n", .password = "s3cret pass", .result = 1, .as_login = 0, .as_password = 0},
      {.login = "alice", .password = "\n\n", .result = 1, .as_login = 0, .as_password = 0},
  };
  static const char refused[] = "\033[1moskel-cryptor: \033[91mThe password or login is incorrect!\033[0m\n";
  char said[512];
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; i++) {
    FILE *f = fopen(user, "wb");
    if (!f || fputs("previous", f) < 0 || fclose(f) != 0) return 2;
    __set_api_mode(texts[i].login, texts[i].password, "unused");
    fflush(stdout);
    int saved = dup(1);
    FILE *capture = tmpfile();
    if (saved < 0 || !capture || dup2(fileno(capture), 1) < 0) return 2;
    int result = __create_user(sig, user, plain);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    rewind(capture);
    size_t n_said = fread(said, 1, sizeof said - 1, capture);
    said[n_said] = '\0';
    fclose(capture);
    if (result != texts[i].result) failures++;
    n_got = slurp(user, got, sizeof got);
    if (texts[i].result != 0) {
      if (strcmp(said, refused) != 0 || n_got != 8 || memcmp(got, "previous", 8) != 0) failures++;
      continue;
    }
    if (said[0] != '\0') failures++;
    /* Without the newline the texts are those of the known answer. */
    if (i < 2 && (n_got != n_expected || memcmp(expected, got, (size_t)n_got) != 0)) failures++;
    unlink(out);
    __set_api_mode(texts[i].as_login, texts[i].as_password, "unused");
    if (__read_user(sig, user, out) != 0) failures++;
    n_got = slurp(out, got, sizeof got);
    if (n_got != n_plain || memcmp(original, got, (size_t)n_got) != 0) failures++;
  }
  __api_detach();

  unlink(user);
  unlink(out);
  rmdir(dir);
  fflush(stdout);
  fprintf(stderr, "%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}

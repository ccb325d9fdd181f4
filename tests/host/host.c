/* A host program written in C: it embeds the module through its headers and
 * the static library, switches to API mode, and has signature files made
 * from its own key texts, directly and through the command line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "oskel/oskel.h"

static int failures;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "host: failed: %s\n", what);
    ++failures;
  }
}

/* Reads up to 512 bytes of a file; returns the count, or -1. */
static long read_bytes(const char *path, unsigned char *buf) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return -1;
  long n = (long)fread(buf, 1, 512, f);
  fclose(f);
  return n;
}

static int all_distinct(const unsigned char *t) {
  int seen[256] = {0};
  for (int i = 0; i < 256; ++i) {
    if (seen[t[i]]) return 0;
    seen[t[i]] = 1;
  }
  return 1;
}

/* The file at `path` holds exactly the table of the fixture `name`. */
static int same_as_fixture(const char *path, const char *name) {
  char fixture[4096];
  unsigned char got[512], want[512];
  snprintf(fixture, sizeof fixture, "%s/sig/%s", OSKEL_FIXTURES, name);
  long n = read_bytes(path, got);
  long m = read_bytes(fixture, want);
  return n == 256 && m == 256 && memcmp(got, want, 256) == 0 && all_distinct(got);
}

int main(void) {
  char dir[] = "/tmp/oskel-host-XXXXXX";
  if (mkdtemp(dir) == NULL) return 1;
  char direct[sizeof dir + 16], via_line[sizeof dir + 16];
  snprintf(direct, sizeof direct, "%s/direct.sig", dir);
  snprintf(via_line, sizeof via_line, "%s/line.sig", dir);

  /* 32 characters: the host's key counts up to 31 of them. */
  static const char key32[] = "The quick brown fox jumps over t";
  __set_api_mode("login", "password", key32);
  __use_users(1);
  check(__QEMLOR_data_type == 'A', "API mode is on");
  check(__create_sig(direct) == 0, "__create_sig returns 0");
  check(same_as_fixture(direct, "k31.sig"), "table of the first 31 characters");

  /* The command line, called by the host, in API mode with another key. */
  __set_api_mode("login", "password", "tenletters");
  char prog[] = "host", opt[] = "--sig";
  char *argv[] = {prog, opt, via_line, NULL};
  check(parse_file_data(3, argv) == 0, "parse_file_data returns 0");
  check(same_as_fixture(via_line, "ten.sig"), "table of the host's key through the command line");
  check(__QEMLOR_users == 0, "the command line stored its user flag");

  __api_detach();
  check(__QEMLOR_data_type != 'A', "console mode after __api_detach");
  check(__generate_hash("ok") == 107, "hash from C");

  unlink(direct);
  unlink(via_line);
  rmdir(dir);
  if (failures == 0) printf("host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}

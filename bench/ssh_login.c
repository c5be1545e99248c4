/* ssh_login: one SshConnect and SshClose, for the login benchmarks.
 *
 *   BRISK_PASSWORD=... ssh_login PORT USER [KEX]
 *   ssh_login -i KEY PORT USER [KEX]
 *
 * With -i the unencrypted key file KEY logs in (SshAddIdentityFile) and no
 * password is sent. With KEX the handle offers only that key-exchange list
 * (SshSetMethods), its default list otherwise. Prints the milliseconds SshConnect took and
 * the key-exchange method it chose, so that a run shows what it measured;
 * exits with SshConnect's result code. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <brisklink.h>

int main(int argc, char **argv) {
  const char *key = NULL;
  if (argc > 2 && strcmp(argv[1], "-i") == 0) {
    key = argv[2];
    argc -= 2;
    argv += 2;
  }
  const char *password = key != NULL ? NULL : getenv("BRISK_PASSWORD");
  if (argc < 3 || argc > 4 || (key == NULL && password == NULL)) {
    fprintf(stderr, "usage: BRISK_PASSWORD=... ssh_login PORT USER [KEX]\n"
                    "       ssh_login -i KEY PORT USER [KEX]\n");
    return 2;
  }
  SshSession *s = SshCreate();
  if (s == NULL) {
    fprintf(stderr, "ssh_login: SshCreate failed\n");
    return 1;
  }
  if (key != NULL) {
    const int32_t added = SshAddIdentityFile(s, key, NULL);
    if (added != 0) {
      fprintf(stderr, "ssh_login: SshAddIdentityFile(\"%s\") returned %d\n", key, (int)added);
      SshClose(s);
      return 1;
    }
  }
  if (argc == 4) {
    const int32_t set = SshSetMethods(s, BRISKLINK_METHOD_KEX, argv[3]);
    if (set != 0) {
      fprintf(stderr, "ssh_login: SshSetMethods(\"%s\") returned %d\n", argv[3], (int)set);
      SshClose(s);
      return 1;
    }
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int rc = SshConnect(s, "127.0.0.1", atoi(argv[1]), argv[2], password, 20000);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  char kex[64] = "";
  const int32_t chosen = rc == 0 ? SshMethod(s, BRISKLINK_METHOD_KEX, kex, sizeof kex) : 0;
  SshClose(s);
  printf("%.3f %s\n", (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6, kex);
  if (rc != 0) {
    char text[128];
    SshErrorText(NULL, rc, text, sizeof text);
    fprintf(stderr, "ssh_login: %s\n", text);
    return rc;
  }
  if (chosen <= 0) {
    fprintf(stderr, "ssh_login: SshMethod returned %d\n", (int)chosen);
    return 1;
  }
  return 0;
}

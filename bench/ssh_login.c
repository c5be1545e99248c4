/* ssh_login: one SshConnect and SshClose, for the login benchmark. Prints
 * the milliseconds SshConnect took; exits with its result code. The
 * password comes from BRISK_PASSWORD. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <brisklink.h>

int main(int argc, char **argv) {
  const char *password = getenv("BRISK_PASSWORD");
  if (argc != 3 || password == NULL) {
    fprintf(stderr, "usage: BRISK_PASSWORD=... ssh_login PORT USER\n");
    return 2;
  }
  struct timespec t0, t1;
  SshSession *s = SshCreate();
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int rc = SshConnect(s, "127.0.0.1", atoi(argv[1]), argv[2], password, 20000);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  SshClose(s);
  printf("%.3f\n", (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6);
  if (rc != 0) {
    char text[128];
    SshErrorText(NULL, rc, text, sizeof text);
    fprintf(stderr, "ssh_login: %s\n", text);
  }
  return rc;
}

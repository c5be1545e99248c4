/* key_load: reads one key file, for the key-file benchmark.
 *
 *   BRISK_PASSPHRASE=... key_load KEY
 *
 * SshCreate, SshAddIdentityFile(KEY, $BRISK_PASSPHRASE or NULL), SshClose:
 * what a host does before it logs in with an encrypted key, the passphrase
 * turned into the file's key (bcrypt_pbkdf) and the key decrypted and
 * parsed. Prints the milliseconds SshAddIdentityFile took; exits with its
 * result code. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <brisklink.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: BRISK_PASSPHRASE=... key_load KEY\n");
    return 2;
  }
  SshSession *s = SshCreate();
  if (s == NULL) {
    fprintf(stderr, "key_load: SshCreate failed\n");
    return 1;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const int32_t rc = SshAddIdentityFile(s, argv[1], getenv("BRISK_PASSPHRASE"));
  clock_gettime(CLOCK_MONOTONIC, &t1);
  SshClose(s);
  printf("%.3f\n", (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6);
  if (rc != 0) {
    char text[128];
    SshErrorText(NULL, rc, text, sizeof text);
    fprintf(stderr, "key_load: %s\n", text);
  }
  return rc;
}

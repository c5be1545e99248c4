/* sftp_bench: timed file transfers through the Sftp exports, for
 * bench/sftp_bench.sh.
 *
 *   sftp_bench [-c CIPHERS] [-m MACS] PORT USER [PASSWORD] OP REMOTE LOCAL
 *              [OP REMOTE LOCAL ...]
 *
 * Logs in to 127.0.0.1:PORT as USER with PASSWORD (or BRISK_PASSWORD from
 * the environment when it is not given; a password spelled like an OP must
 * come that way), offering only the CIPHERS and MACS lists when they are
 * given (SftpSetMethods; the handle's defaults otherwise). It prints what
 * the key exchange chose, so that a run shows what it measured:
 *   negotiated KEX HOSTKEY CIPHER MAC
 * (MAC "none" under a cipher that authenticates its packets itself), then
 * runs each OP in turn:
 *   down       SftpDownloadFile REMOTE into LOCAL
 *   up         SftpUploadFile LOCAL to REMOTE, pacing on (the default)
 *   up-nopace  the same after SftpUploadPacing(handle, 0)
 * and prints one line per transfer:
 *   OP BYTES SECONDS CPU
 * BYTES being what SftpProgress says it moved, SECONDS the wall time of the
 * export call and CPU the user + sys time of this process over it
 * (getrusage RUSAGE_SELF, so the library's worker thread counts too). The
 * login is not timed. Any failure prints the export's code and exits 1. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <brisklink.h>

/* Each request gets this long for its answer: a stalled transfer fails the
 * run rather than hanging the script. */
#define TIMEOUT_MS 60000

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static double self_cpu_s(void) {
  struct rusage r;
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
         r.ru_stime.tv_usec / 1e6;
}

static int is_op(const char *word) {
  return strcmp(word, "down") == 0 || strcmp(word, "up") == 0 || strcmp(word, "up-nopace") == 0;
}

static int usage(void) {
  fprintf(stderr,
          "usage: sftp_bench [-c CIPHERS] [-m MACS] PORT USER [PASSWORD] OP REMOTE LOCAL\n"
          "                  [OP REMOTE LOCAL ...]\n"
          "       OP: down, up or up-nopace; the password defaults to BRISK_PASSWORD\n");
  return 2;
}

/* Prints what the first key exchange chose for each kind. */
static int print_negotiated(SftpSession *h) {
  static const char *const kinds[] = {"kex", "host key", "cipher", "MAC"};
  char names[4][64];
  for (int kind = BRISKLINK_METHOD_KEX; kind <= BRISKLINK_METHOD_MAC; ++kind) {
    char *name = names[kind - 1];
    const int32_t n = SftpMethod(h, kind, name, sizeof names[0]);
    if (n < 0) {
      fprintf(stderr, "sftp_bench: SftpMethod(%s) returned %d\n", kinds[kind - 1], (int)n);
      return 1;
    }
    if (n == 0) strcpy(name, "none");
  }
  printf("negotiated %s %s %s %s\n", names[0], names[1], names[2], names[3]);
  return 0;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  const char *lists[5] = {NULL};  // by BRISKLINK_METHOD_* kind
  int arg = 1;
  for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
    if (strcmp(argv[arg], "-c") == 0)
      lists[BRISKLINK_METHOD_CIPHER] = argv[arg + 1];
    else if (strcmp(argv[arg], "-m") == 0)
      lists[BRISKLINK_METHOD_MAC] = argv[arg + 1];
    else
      return usage();
  }
  if (argc - arg < 5) return usage();
  int port = atoi(argv[arg]);
  const char *user = argv[arg + 1];
  int first = arg + 2;
  const char *password = getenv("BRISK_PASSWORD");
  if (!is_op(argv[first])) password = argv[first++];
  if (password == NULL) {
    fprintf(stderr, "sftp_bench: no password given and BRISK_PASSWORD is not set\n");
    return 2;
  }
  if ((argc - first) % 3 != 0) return usage();
  for (int i = first; i < argc; i += 3)
    if (!is_op(argv[i])) return usage();

  SftpSession *h = SftpCreate();
  if (h == NULL) {
    fprintf(stderr, "sftp_bench: SftpCreate failed\n");
    return 1;
  }
  for (int kind = BRISKLINK_METHOD_CIPHER; kind <= BRISKLINK_METHOD_MAC; ++kind) {
    if (lists[kind] == NULL) continue;
    const int32_t set = SftpSetMethods(h, kind, lists[kind]);
    if (set != SFTP_OK) {
      fprintf(stderr, "sftp_bench: SftpSetMethods(%d, \"%s\") returned %d\n", kind, lists[kind],
              (int)set);
      SftpClose(h);
      return 1;
    }
  }
  int32_t rc = SftpConnect(h, "127.0.0.1", port, user, password, TIMEOUT_MS);
  if (rc != SFTP_OK) {
    fprintf(stderr, "sftp_bench: SftpConnect returned %d\n", (int)rc);
    SftpClose(h);
    return 1;
  }

  int status = print_negotiated(h);
  // The worker opens the subsystem after Connect; one round trip first, so
  // that the figures, like sftp's, hold the transfer alone.
  char cwd[512];
  if (status == 0 && (rc = SftpRealPath(h, ".", cwd, sizeof cwd)) != SFTP_OK) {
    fprintf(stderr, "sftp_bench: SftpRealPath returned %d\n", (int)rc);
    status = 1;
  }
  for (int i = first; i < argc && status == 0; i += 3) {
    const char *op = argv[i], *remote = argv[i + 1], *local = argv[i + 2];
    const int down = strcmp(op, "down") == 0;
    if (!down) SftpUploadPacing(h, strcmp(op, "up") == 0);
    SftpAttrib attrs;
    const double t0 = now_s(), c0 = self_cpu_s();
    rc = down ? SftpDownloadFile(h, remote, local, &attrs, 0, -1)
              : SftpUploadFile(h, remote, local, 0, 0, -1);
    const double seconds = now_s() - t0, cpu = self_cpu_s() - c0;
    if (rc != SFTP_OK) {
      fprintf(stderr, "sftp_bench: %s %s %s returned %d\n", op, remote, local, (int)rc);
      status = 1;
      break;
    }
    int64_t total = 0;
    const int64_t done = SftpProgress(h, &total);
    if (done != total) {
      fprintf(stderr, "sftp_bench: %s moved %lld of %lld bytes\n", op, (long long)done,
              (long long)total);
      status = 1;
      break;
    }
    printf("%s %lld %.6f %.6f\n", op, (long long)done, seconds, cpu);
    fflush(stdout);
  }
  SftpClose(h);
  return status;
}

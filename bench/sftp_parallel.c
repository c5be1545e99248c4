/* sftp_parallel: many small downloads through one Sftp handle shared by
 * several threads, for bench/sftp_parallel.sh.
 *
 *   sftp_parallel PORT USER DIR COUNT THREADS [THREADS ...]
 *
 * Logs in to 127.0.0.1:PORT as USER with the password in BRISK_PASSWORD,
 * then for each THREADS downloads the COUNT files DIR/f0 .. DIR/fCOUNT-1
 * through SftpDownloadProc into memory, THREADS threads taking the next
 * file from a shared counter, and prints one line:
 *   threads N files COUNT bytes B seconds S files/s F
 * The login is not timed. Any failure prints the export's code and exits 1. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <brisklink.h>

#define TIMEOUT_MS 60000
#define MAX_THREADS 64

static SftpSession *handle;
static const char *dir;
static int count;
static atomic_int next_file;
static atomic_llong bytes;
static atomic_int failed;

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int32_t BRISKLINK_CALL take(void *context, const void *data, int32_t length, uint32_t low, uint32_t high) {
  (void)context;
  (void)data;
  (void)low;
  (void)high;
  if (length > 0) atomic_fetch_add(&bytes, length);
  return length > 0 ? length : 0;
}

static void *run(void *arg) {
  (void)arg;
  char path[4096];
  for (;;) {
    const int i = atomic_fetch_add(&next_file, 1);
    if (i >= count) return NULL;
    snprintf(path, sizeof path, "%s/f%d", dir, i);
    const int32_t rc = SftpDownloadProc(handle, path, take, NULL, NULL, 0, -1, 0, -1);
    if (rc != SFTP_OK) {
      fprintf(stderr, "sftp_parallel: %s: %d\n", path, rc);
      atomic_store(&failed, 1);
      return NULL;
    }
  }
}

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: sftp_parallel PORT USER DIR COUNT THREADS [THREADS ...]\n");
    return 2;
  }
  const char *password = getenv("BRISK_PASSWORD");
  dir = argv[3];
  count = atoi(argv[4]);
  handle = SftpCreate();
  int32_t rc = SftpConnect(handle, "127.0.0.1", atoi(argv[1]), argv[2], password ? password : "", TIMEOUT_MS);
  if (rc != SFTP_OK) {
    fprintf(stderr, "sftp_parallel: connect: %d\n", rc);
    return 1;
  }
  for (int a = 5; a < argc; ++a) {
    int threads = atoi(argv[a]);
    if (threads < 1 || threads > MAX_THREADS) threads = 1;
    pthread_t ids[MAX_THREADS];
    atomic_store(&next_file, 0);
    atomic_store(&bytes, 0);
    const double t0 = now_s();
    for (int t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, run, NULL);
    for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
    const double spent = now_s() - t0;
    if (atomic_load(&failed)) return 1;
    printf("threads %d files %d bytes %lld seconds %.3f files/s %.0f\n", threads, count,
           (long long)atomic_load(&bytes), spent, count / spent);
    fflush(stdout);
  }
  SftpClose(handle);
  return 0;
}

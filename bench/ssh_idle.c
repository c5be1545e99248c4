/* ssh_idle: COUNT logged-in, idle Ssh sessions in one process, for
 * bench/idle_bench.sh. Prints resident memory (VmRSS) and the thread count
 * before the first session, with one session, with all of them (each shell
 * has shown its prompt), and after they are closed, then the growth per
 * session. The password comes from BRISK_PASSWORD.
 *
 *   ssh_idle PORT USER COUNT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <brisklink.h>

typedef struct {
  long rss_kib, threads;
} Usage;

static Usage usage_now(void) {
  Usage u = {-1, -1};
  FILE *f = fopen("/proc/self/status", "r");
  if (f == NULL) return u;
  char line[256];
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmRSS:", 6) == 0) u.rss_kib = atol(line + 6);
    if (strncmp(line, "Threads:", 8) == 0) u.threads = atol(line + 8);
  }
  fclose(f);
  return u;
}

static void show(const char *when, Usage u) {
  printf("%-28s VmRSS %8.1f MiB  threads %4ld\n", when, u.rss_kib / 1024.0, u.threads);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* open_idle logs in and waits for the shell's prompt, so that the session
 * has reached the state it idles in; the prompt is read and dropped. */
static SshSession *open_idle(int port, const char *user, const char *password) {
  SshSession *s = SshCreate();
  int rc = SshConnect(s, "127.0.0.1", port, user, password, 20000);
  if (rc != 0) {
    char text[128];
    SshErrorText(NULL, rc, text, sizeof text);
    fprintf(stderr, "ssh_idle: SshConnect: %s\n", text);
    SshClose(s);
    return NULL;
  }
  if (!SshWait(s, 20000, 0)) {
    fprintf(stderr, "ssh_idle: no prompt within 20 s\n");
    SshClose(s);
    return NULL;
  }
  char prompt[256];
  while (SshRead(s, prompt, sizeof prompt) > 0) {
  }
  return s;
}

int main(int argc, char **argv) {
  const char *password = getenv("BRISK_PASSWORD");
  int count = argc == 4 ? atoi(argv[3]) : 0;
  if (password == NULL || count < 2) {
    fprintf(stderr, "usage: BRISK_PASSWORD=... ssh_idle PORT USER COUNT (COUNT >= 2)\n");
    return 2;
  }
  int port = atoi(argv[1]);
  SshSession **sessions = calloc(count, sizeof *sessions);
  Usage before = usage_now();
  show("before any session", before);
  int open = 0, rc = 0;
  Usage one = before;
  for (; open < count; open++) {
    sessions[open] = open_idle(port, argv[2], password);
    if (sessions[open] == NULL) {
      rc = 1;
      break;
    }
    if (open == 0) {
      one = usage_now();
      show("with 1 session", one);
    }
  }
  /* Let every worker settle into its idle wait before measuring. */
  sleep_ms(2000);
  Usage all = usage_now();
  char label[64];
  snprintf(label, sizeof label, "with %d sessions", open);
  show(label, all);
  int alive = 0;
  for (int i = 0; i < open; i++) alive += SshIsConnected(sessions[i]) == 1;
  printf("sessions still connected: %d of %d\n", alive, open);
  if (open > 1) {
    printf("per session: %.1f KiB (from before any), %.1f KiB (from the first); threads per session %.2f\n",
           (double)(all.rss_kib - before.rss_kib) / open, (double)(all.rss_kib - one.rss_kib) / (open - 1),
           (double)(all.threads - before.threads) / open);
  }
  for (int i = 0; i < open; i++) SshClose(sessions[i]);
  /* Workers let go of their handles on their own time; give them 10 s. */
  int waited = 0;
  while (usage_now().threads > before.threads && waited < 10000) {
    sleep_ms(100);
    waited += 100;
  }
  snprintf(label, sizeof label, "%.1f s after closing them", waited / 1000.0);
  show(label, usage_now());
  free(sessions);
  return rc != 0 || alive != open;
}

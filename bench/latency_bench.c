/* latency_bench: round trips of a 1-byte write through an SSH session to a
 * remote command that sends every byte straight back, ours and OpenSSH's
 * client side by side in one process, for bench/latency_bench.sh.
 *
 *   latency_bench pty|exec TRIPS PORT USER -- CLIENT...   (password in BRISK_PASSWORD)
 *
 * The remote command is `dd bs=1 count=N`, which writes each byte back as
 * soon as it read it and ends after N bytes: on a terminal in raw mode
 * without echo ("pty": `stty raw -echo` first; ours asks for the command
 * with the handle's default terminal, and CLIENT is `ssh -tt ...`), or on
 * pipes ("exec": ours without a terminal, `ssh -T ...`). Our session logs
 * in with SshConnect to 127.0.0.1:PORT; CLIENT (e.g. sshpass -e ssh ...
 * USER@127.0.0.1) runs with the command as its last argument. A trip is
 * one 1-byte write (SshWrite, or a write to the client's stdin) and the
 * wait until that byte came back (SshWait + SshRead, or poll + read on its
 * stdout). Once both sessions stand, each makes kWarmup untimed trips, then
 * they take turns, kBlock trips at a time, until each made TRIPS: the
 * machine's load moves both alike. It prints "P50 P90 P99 MAX" in
 * milliseconds for ours, then the same for ssh, on one line. The logins
 * are not timed. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <brisklink.h>

enum { kWarmup = 50, kBlock = 50, kStallMs = 30000 };

/* The client process, which a failed run must not leave behind. */
static pid_t child_pid = -1;

static void die(const char *what) {
  fprintf(stderr, "latency_bench: %s\n", what);
  if (child_pid > 0) kill(child_pid, SIGTERM);
  exit(1);
}

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* A side is one way to send a byte and to get bytes back: get returns the
 * count (> 0), 0 after waiting up to kStallMs without any, < 0 at the end. */
typedef struct {
  void (*put)(void *, char);
  int (*get)(void *, char *, int);
  void *self;
} Side;

static void get_exactly(const Side *s, char *buf, int n) {
  while (n > 0) {
    int got = s->get(s->self, buf, n);
    if (got <= 0) die(got == 0 ? "no echo for 30 s" : "the session ended early");
    buf += got;
    n -= got;
  }
}

static int compare_doubles(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* await_ready reads up to the ready marker, which must be the last byte
 * read: what comes before it (a notice of the server's on the terminal) is
 * passed over. */
static void await_ready(const Side *s) {
  const char marker[] = "BRISKREADY";
  const int m = (int)sizeof marker - 1;
  char seen[4096];
  int have = 0;
  for (;;) {
    if (have == (int)sizeof seen) {
      memmove(seen, seen + have - m, m);
      have = m;
    }
    int got = s->get(s->self, seen + have, (int)sizeof seen - have);
    if (got <= 0) die("the command did not start");
    have += got;
    char *at = memmem(seen, have, marker, m);
    if (at == NULL) continue;
    if (at + m != seen + have) die("bytes came after the ready marker");
    return;
  }
}

/* trip makes one round trip and returns its seconds. */
static double trip(const Side *s, char c) {
  char back;
  const double t0 = now_s();
  s->put(s->self, c);
  get_exactly(s, &back, 1);
  const double t = now_s() - t0;
  if (back != c) die("the echo brought another byte");
  return t;
}

/* show prints the percentiles of |count| trip times (sorting them). */
static void show(double *times, int count) {
  qsort(times, count, sizeof *times, compare_doubles);
  printf("%.4f %.4f %.4f %.4f", times[count / 2] * 1e3, times[count * 9 / 10] * 1e3,
         times[count * 99 / 100] * 1e3, times[count - 1] * 1e3);
}

/* take_turns makes the trips of both sides, kBlock at a time each. */
static void take_turns(const Side *sides, int count) {
  double *times[2];
  for (int k = 0; k < 2; k++) {
    times[k] = malloc(count * sizeof *times[k]);
    if (times[k] == NULL) die("out of memory");
    await_ready(&sides[k]);
    for (int i = 0; i < kWarmup; i++) trip(&sides[k], 'w');
  }
  for (int done = 0; done < count; done += kBlock)
    for (int k = 0; k < 2; k++)
      for (int i = done; i < done + kBlock && i < count; i++) times[k][i] = trip(&sides[k], (char)('a' + (i & 15)));
  show(times[0], count);
  putchar(' ');
  show(times[1], count);
  putchar('\n');
  free(times[0]);
  free(times[1]);
}

static char *command_for(const char *mode, int count, char *out, size_t size) {
  const int pty = strcmp(mode, "pty") == 0;
  if (!pty && strcmp(mode, "exec") != 0) die("the mode is pty or exec");
  snprintf(out, size, "%sprintf '%%s%%s' BRISK READY; exec dd bs=1 count=%d status=none",
           pty ? "stty raw -echo; " : "", count + kWarmup);
  return out;
}

/* ---- ours ---------------------------------------------------------------- */

static void ours_put(void *self, char c) {
  if (SshWrite(self, &c, 1) != 1) die("SshWrite failed");
}

static int ours_get(void *self, char *buf, int size) {
  int n = SshRead(self, buf, size);
  if (n == 0 && SshWait(self, kStallMs, 0)) n = SshRead(self, buf, size);
  return n;
}

static SshSession *open_ours(const char *mode, int count, int port, const char *user) {
  const char *password = getenv("BRISK_PASSWORD");
  if (password == NULL) die("BRISK_PASSWORD is not set");
  char command[256];
  SshSession *h = SshCreate();
  if (h == NULL || SshSetCommand(h, command_for(mode, count, command, sizeof command)) != 0 ||
      (strcmp(mode, "exec") == 0 && SshSetTerminal(h, NULL, 80, 24) != 0))
    die("setting the session up failed");
  int rc = SshConnect(h, "127.0.0.1", port, user, password, 20000);
  if (rc != 0) {
    char text[128];
    SshErrorText(NULL, rc, text, sizeof text);
    fprintf(stderr, "latency_bench: SshConnect: %s\n", text);
    exit(1);
  }
  return h;
}

/* ---- ssh: OpenSSH's client on pipes -------------------------------------- */

typedef struct {
  int to, from;
} Child;

static void child_put(void *self, char c) {
  Child *ch = self;
  if (write(ch->to, &c, 1) != 1) die("writing to the client failed");
}

static int child_get(void *self, char *buf, int size) {
  Child *ch = self;
  struct pollfd p = {ch->from, POLLIN, 0};
  int ready;
  while ((ready = poll(&p, 1, kStallMs)) < 0 && errno == EINTR) {
  }
  if (ready == 0) return 0;
  ssize_t n = read(ch->from, buf, size);
  return n > 0 ? (int)n : -1;
}

/* start_ssh runs CLIENT with the command on pipes. */
static Child start_ssh(const char *mode, int count, char **client) {
  char command[256];
  int n_args = 0;
  while (client[n_args] != NULL) n_args++;
  char **argv = calloc(n_args + 2, sizeof *argv);
  if (argv == NULL) die("out of memory");
  memcpy(argv, client, n_args * sizeof *argv);
  argv[n_args] = command_for(mode, count, command, sizeof command);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) die("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  for (int fd = 0; fd < 2; fd++) {
    posix_spawn_file_actions_addclose(&fa, in[fd]);
    posix_spawn_file_actions_addclose(&fa, out[fd]);
  }
  pid_t pid;
  extern char **environ;
  if (posix_spawnp(&pid, argv[0], &fa, NULL, argv, environ) != 0) die("the client did not start");
  child_pid = pid;
  posix_spawn_file_actions_destroy(&fa);
  free(argv);
  close(in[0]);
  close(out[1]);
  return (Child){in[1], out[0]};
}

/* finish_ssh waits for the client, whose command ends after its bytes. */
static void finish_ssh(Child *ch) {
  close(ch->to);
  char rest[256];
  const double deadline = now_s() + kStallMs / 1e3;
  while (child_get(ch, rest, sizeof rest) >= 0)
    if (now_s() > deadline) die("the client did not end");
  int status;
  if (waitpid(child_pid, &status, 0) != child_pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("the client did not end well");
  child_pid = -1;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  const int count = argc >= 3 ? atoi(argv[2]) : 0;
  if (count < 1 || argc < 7 || strcmp(argv[5], "--") != 0) {
    fprintf(stderr, "usage: latency_bench pty|exec TRIPS PORT USER -- CLIENT...\n");
    return 2;
  }
  SshSession *h = open_ours(argv[1], count, atoi(argv[3]), argv[4]);
  Child ch = start_ssh(argv[1], count, argv + 6);
  const Side sides[2] = {{ours_put, ours_get, h}, {child_put, child_get, &ch}};
  take_turns(sides, count);
  SshClose(h);
  finish_ssh(&ch);
  return 0;
}

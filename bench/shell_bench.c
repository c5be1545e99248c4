/* shell_bench: one timed transfer or one series of echo round trips
 * through an SSH shell, or one transfer through a command run by "exec"
 * on pipes, for bench/shell_bench.sh.
 *
 *   shell_bench ours down|up|exec-down|exec-up|echo BYTES PORT USER   (password in BRISK_PASSWORD)
 *   shell_bench ssh down|up|exec-down|exec-up|echo|login BYTES -- CLIENT...
 *
 * "ours" logs in with SshConnect, types the transfer's command line into
 * the shell and prints "SECONDS CPU" for the transfer alone: from the start
 * (down) or ready (up) marker to the end or done marker, CPU being user +
 * sys of this process over that span (getrusage). "ssh" runs CLIENT (e.g.
 * sshpass -e ssh -tt ... USER@127.0.0.1) with the same command line as its
 * remote command, feeds its stdin and reads its stdout, and prints
 * "SECONDS CPU MARKER_SECONDS": the whole client process, its rusage from
 * wait4 (which includes the children it reaped: ssh under sshpass), and the
 * marker-to-marker span seen from outside. "login" runs `true` instead, the
 * baseline the script subtracts.
 *
 * Down sends BYTES zeros and checks that exactly that many came between the
 * markers; up writes BYTES zeros, and the done marker proves head got them.
 * exec-down and exec-up do the same with the command line as the exec
 * request's command (ours: SshSetCommand without a terminal; ssh: the
 * script runs it with -T), and exec-up's command is `cat >/dev/null`,
 * which the end of file after the bytes ends (SshSendEof, or closing ssh's
 * stdin).
 * The markers are printed in two halves so that the echoed command line
 * never holds them.
 *
 * Echo measures round trips instead, BYTES being their count: the remote
 * side echoes each byte (`dd bs=1` on a raw pty without echo: a byte is
 * written back as soon as it was read, and dd ends after them all), and each
 * trip is one 1-byte write and the wait for its byte to come back. BYTES
 * trips, then a burst of ECHO_BURST 1-byte writes made back to back (whose
 * echo is read in full), then BYTES trips again. Both sides print
 * "BEFORE AFTER": the median trip in seconds before and after the burst. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <brisklink.h>

/* Every wait of the benchmark ends: a stalled transfer fails the run. */
#define STALL_MS 60000
#define CHUNK (256 * 1024)

/* 1-byte writes made back to back between the two series of round trips. */
#define ECHO_BURST 2000

static char zeros[CHUNK];
static char inbuf[1 << 20];

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static double cpu_s(const struct rusage *r) {
  return r->ru_utime.tv_sec + r->ru_utime.tv_usec / 1e6 + r->ru_stime.tv_sec +
         r->ru_stime.tv_usec / 1e6;
}

static double self_cpu_s(void) {
  struct rusage r;
  getrusage(RUSAGE_SELF, &r);
  return cpu_s(&r);
}

static void die(const char *what) {
  fprintf(stderr, "shell_bench: %s\n", what);
  exit(1);
}

/* A client as the transfer sees it: recv returns bytes (>0), 0 after
 * wait_ms without any, <0 at the end of the stream; send returns the bytes
 * it took, 0 when it cannot take any now; idle waits a little for either
 * side to make progress. */
typedef struct Link Link;
struct Link {
  int (*recv)(Link *, char *, int, int wait_ms);
  int (*send)(Link *, const char *, int);
  void (*idle)(Link *);
  void (*eof)(Link *);
  SshSession *ssh;
  int to_child, from_child;
};

static int recv_or_die(Link *l, char *buf, int size) {
  double deadline = now_s() + STALL_MS / 1e3;
  for (;;) {
    int n = l->recv(l, buf, size, 1000);
    if (n > 0) return n;
    if (n < 0) die("the stream ended before the transfer did");
    if (now_s() > deadline) die("no data for a minute");
  }
}

/* await_marker reads until |marker| has come; the bytes after it in the
 * last read are left at *rest / *rest_len (inside inbuf). */
static void await_marker(Link *l, const char *marker, char **rest, int *rest_len) {
  const int m = (int)strlen(marker);
  int have = 0;
  for (;;) {
    have += recv_or_die(l, inbuf + have, (int)sizeof inbuf - have);
    char *at = memmem(inbuf, have, marker, m);
    if (at != NULL) {
      *rest = at + m;
      *rest_len = (int)(inbuf + have - *rest);
      return;
    }
    /* Keep only what could still be the start of the marker. */
    int keep = have < m - 1 ? have : m - 1;
    memmove(inbuf, inbuf + have - keep, keep);
    have = keep;
  }
}

/* zero_prefix is the benchmark's own cost on our side (ssh's reader is not
 * counted), so it looks at whole words wherever it can. */
static size_t zero_prefix(const char *p, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t w[8];
    memcpy(w, p + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) break;
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, sizeof w);
    if (w != 0) break;
  }
  while (i < n && p[i] == 0) i++;
  return i;
}

/* receive_zeros counts the zeros that follow the start marker up to the end
 * marker, which must come right after them. */
static uint64_t receive_zeros(Link *l, char *rest, int rest_len, const char *end_marker) {
  uint64_t count = 0;
  char *p = rest;
  int n = rest_len;
  for (;;) {
    size_t z = zero_prefix(p, (size_t)n);
    count += z;
    if (z < (size_t)n) {
      memmove(inbuf, p + z, n - z);
      int have = n - (int)z;
      const int m = (int)strlen(end_marker);
      while (have < m) have += recv_or_die(l, inbuf + have, (int)sizeof inbuf - have);
      if (memcmp(inbuf, end_marker, m) != 0) die("the zeros were followed by something else");
      return count;
    }
    p = inbuf;
    n = recv_or_die(l, inbuf, (int)sizeof inbuf);
  }
}

static void send_zeros(Link *l, uint64_t bytes) {
  double deadline = now_s() + STALL_MS / 1e3;
  while (bytes > 0) {
    int piece = bytes < CHUNK ? (int)bytes : CHUNK;
    int n = l->send(l, zeros, piece);
    if (n > 0) {
      bytes -= n;
      deadline = now_s() + STALL_MS / 1e3;
    } else {
      if (now_s() > deadline) die("the client took nothing for a minute");
      l->idle(l);
    }
  }
}

static int compare_doubles(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* round_trips makes |count| round trips of one byte and returns the median. */
static double round_trips(Link *l, uint64_t count, double *times) {
  for (uint64_t i = 0; i < count; i++) {
    char c;
    double t0 = now_s();
    while (l->send(l, "x", 1) != 1) l->idle(l);
    recv_or_die(l, &c, 1);
    times[i] = now_s() - t0;
    if (c != 'x') die("the echo brought another byte");
  }
  qsort(times, count, sizeof *times, compare_doubles);
  return count % 2 ? times[count / 2] : (times[count / 2 - 1] + times[count / 2]) / 2;
}

static void echo_run(Link *l, uint64_t trips, double *before, double *after) {
  char *rest;
  int rest_len;
  if (trips == 0) die("echo needs at least one round trip");
  double *times = malloc(trips * sizeof *times);
  if (times == NULL) die("out of memory");
  await_marker(l, "BRISKREADY", &rest, &rest_len);
  if (rest_len != 0) die("bytes came after the ready marker");
  *before = round_trips(l, trips, times);
  for (int i = 0; i < ECHO_BURST; i++)
    while (l->send(l, "y", 1) != 1) l->idle(l);
  for (int got = 0; got < ECHO_BURST;) got += recv_or_die(l, inbuf, ECHO_BURST - got);
  *after = round_trips(l, trips, times);
  await_marker(l, "BRISKDONE", &rest, &rest_len);
  free(times);
}

static int is_exec(const char *direction) { return strncmp(direction, "exec-", 5) == 0; }

static const char *command_line(const char *direction, uint64_t bytes, char *out, size_t size) {
  if (strcmp(direction, "exec-down") == 0)
    snprintf(out, size, "printf '%%s%%s' BRISK START; head -c %llu /dev/zero; printf '%%s%%s' BRISK END",
             (unsigned long long)bytes);
  else if (strcmp(direction, "exec-up") == 0)
    snprintf(out, size, "printf '%%s%%s' BRISK READY; cat >/dev/null; printf '%%s%%s' BRISK DONE");
  else if (strcmp(direction, "down") == 0)
    snprintf(out, size,
             "stty raw -echo; printf '%%s%%s' BRISK START; head -c %llu /dev/zero; "
             "printf '%%s%%s' BRISK END",
             (unsigned long long)bytes);
  else if (strcmp(direction, "up") == 0)
    snprintf(out, size,
             "stty raw -echo; printf '%%s%%s' BRISK READY; head -c %llu >/dev/null; "
             "printf '%%s%%s' BRISK DONE",
             (unsigned long long)bytes);
  else if (strcmp(direction, "echo") == 0)
    snprintf(out, size,
             "stty raw -echo; printf '%%s%%s' BRISK READY; dd bs=1 count=%llu status=none; "
             "printf '%%s%%s' BRISK DONE",
             (unsigned long long)(2 * bytes + ECHO_BURST));
  else if (strcmp(direction, "login") == 0)
    snprintf(out, size, "true");
  else
    return NULL;
  return out;
}

/* The transfer after the command line went out; returns the marker-to-marker
 * seconds and CPU of this process over them. */
static void transfer(Link *l, const char *direction, uint64_t bytes, double *seconds, double *cpu) {
  char *rest;
  int rest_len;
  double t0, c0;
  if (strcmp(direction, "down") == 0 || strcmp(direction, "exec-down") == 0) {
    await_marker(l, "BRISKSTART", &rest, &rest_len);
    t0 = now_s();
    c0 = self_cpu_s();
    uint64_t got = receive_zeros(l, rest, rest_len, "BRISKEND");
    if (got != bytes) {
      fprintf(stderr, "shell_bench: %llu bytes came, not %llu\n", (unsigned long long)got,
              (unsigned long long)bytes);
      exit(1);
    }
  } else {
    await_marker(l, "BRISKREADY", &rest, &rest_len);
    t0 = now_s();
    c0 = self_cpu_s();
    send_zeros(l, bytes);
    if (is_exec(direction)) l->eof(l);
    await_marker(l, "BRISKDONE", &rest, &rest_len);
  }
  *seconds = now_s() - t0;
  *cpu = self_cpu_s() - c0;
}

/* ---- ours: the library's Ssh exports ----------------------------------- */

static int ours_recv(Link *l, char *buf, int size, int wait_ms) {
  int n = SshRead(l->ssh, buf, size);
  if (n == 0 && SshWait(l->ssh, wait_ms, 0)) n = SshRead(l->ssh, buf, size);
  return n;
}

static int ours_send(Link *l, const char *data, int length) {
  int n = SshWrite(l->ssh, data, length);
  if (n == -SSH_WRONG_PARAMETER) return 0; /* the queue is full */
  if (n < 0) die("SshWrite failed");
  return n;
}

static void ours_idle(Link *l) {
  (void)l;
  struct timespec t = {0, 1000000};
  nanosleep(&t, NULL);
}

static void ours_eof(Link *l) {
  if (SshSendEof(l->ssh) != 0) die("SshSendEof failed");
}

static int run_ours(const char *direction, uint64_t bytes, int port, const char *user) {
  const char *password = getenv("BRISK_PASSWORD");
  if (password == NULL) die("BRISK_PASSWORD is not set");
  char line[512];
  if (command_line(direction, bytes, line, sizeof line) == NULL || strcmp(direction, "login") == 0)
    die("ours: direction must be down, up, exec-down, exec-up or echo");
  Link l = {ours_recv, ours_send, ours_idle, ours_eof, SshCreate(), -1, -1};
  const int exec = is_exec(direction);
  if (exec && (SshSetCommand(l.ssh, line) != 0 || SshSetTerminal(l.ssh, NULL, 80, 24) != 0))
    die("setting the command failed");
  if (!exec) strcat(line, "\n");
  int rc = SshConnect(l.ssh, "127.0.0.1", port, user, password, 20000);
  if (rc != 0) {
    char text[128];
    SshErrorText(NULL, rc, text, sizeof text);
    fprintf(stderr, "shell_bench: SshConnect: %s\n", text);
    return 1;
  }
  if (!exec && SshWrite(l.ssh, line, (int)strlen(line)) != (int)strlen(line))
    die("SshWrite of the command failed");
  double a, b;
  if (strcmp(direction, "echo") == 0) {
    echo_run(&l, bytes, &a, &b);
  } else {
    transfer(&l, direction, bytes, &a, &b);
  }
  SshClose(l.ssh);
  printf("%.6f %.6f\n", a, b);
  return 0;
}

/* ---- ssh: OpenSSH's client as a child process ---------------------------- */

static int child_recv(Link *l, char *buf, int size, int wait_ms) {
  struct pollfd p = {l->from_child, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return 0;
  ssize_t n = read(l->from_child, buf, size);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  return n == 0 ? -1 : (int)n;
}

static int child_send(Link *l, const char *data, int length) {
  ssize_t n = write(l->to_child, data, length);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  if (n < 0) die("writing to the client failed");
  return (int)n;
}

static void child_idle(Link *l) {
  struct pollfd p = {l->to_child, POLLOUT, 0};
  poll(&p, 1, 100);
}

static void child_eof(Link *l) {
  close(l->to_child);
  l->to_child = -1;
}

static int run_ssh(const char *direction, uint64_t bytes, char **client) {
  char line[512];
  if (command_line(direction, bytes, line, sizeof line) == NULL)
    die("ssh: direction must be down, up, exec-down, exec-up, echo or login");
  int n_args = 0;
  while (client[n_args] != NULL) n_args++;
  char **argv = calloc(n_args + 2, sizeof *argv);
  memcpy(argv, client, n_args * sizeof *argv);
  argv[n_args] = line;

  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) die("pipe failed");
  double t0 = now_s();
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execvp(argv[0], argv);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  Link l = {child_recv, child_send, child_idle, child_eof, NULL, in[1], out[0]};
  double marker_seconds = 0, unused_cpu, before = 0, after = 0;
  const int echo = strcmp(direction, "echo") == 0;
  if (echo)
    echo_run(&l, bytes, &before, &after);
  else if (strcmp(direction, "login") != 0)
    transfer(&l, direction, bytes, &marker_seconds, &unused_cpu);
  if (l.to_child >= 0) close(l.to_child);
  double deadline = now_s() + STALL_MS / 1e3;
  while (child_recv(&l, inbuf, (int)sizeof inbuf, 1000) >= 0)
    if (now_s() > deadline) die("the client did not end");
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) die("wait4 failed");
  double seconds = now_s() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "shell_bench: the client ended with status %d\n", status);
    return 1;
  }
  if (echo)
    printf("%.6f %.6f\n", before, after);
  else
    printf("%.6f %.6f %.6f\n", seconds, cpu_s(&ru), marker_seconds);
  free(argv);
  return 0;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 6 && strcmp(argv[1], "ours") == 0)
    return run_ours(argv[2], strtoull(argv[3], NULL, 10), atoi(argv[4]), argv[5]);
  if (argc >= 6 && strcmp(argv[1], "ssh") == 0 && strcmp(argv[4], "--") == 0)
    return run_ssh(argv[2], strtoull(argv[3], NULL, 10), argv + 5);
  fprintf(stderr,
          "usage: shell_bench ours down|up|exec-down|exec-up|echo BYTES PORT USER\n"
          "       shell_bench ssh down|up|exec-down|exec-up|echo|login BYTES -- CLIENT...\n");
  return 2;
}

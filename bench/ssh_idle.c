/* ssh_idle: COUNT logged-in, idle Ssh sessions in one process, for
 * bench/idle_bench.sh and bench/scale_bench.sh. Prints resident memory
 * (VmRSS) and the thread count before the first session, with one session,
 * with all of them (each shell has shown its prompt), and after they are
 * closed, then the growth per session and where the resident memory of the
 * whole process lies (see show_where). The password comes from
 * BRISK_PASSWORD.
 *
 *   ssh_idle [-j THREADS] [-e COMMAND] [-s SECONDS] [-w WAVES] PORT USER COUNT
 *
 * -j opens the sessions from THREADS threads at once (default 1), which
 * end before the figures are taken; the first session is always opened
 * alone. -e runs COMMAND through "exec" without a terminal instead of the
 * shell; it must print something (a prompt, "ready") once it runs, which
 * is what a session waits for before it counts as idle. The seconds from
 * the first Connect to the last prompt and from the first Close to the last
 * worker's end are printed too (the library's poller thread, which parked
 * idle sessions share, is counted apart, and its end after them), and the
 * CPU the whole process uses over 5 s with them all idle; -s sets how long the sessions settle
 * before the figures are taken (default 2 s); -w opens and closes all of
 * them WAVES times (default 1), each wave with its figures, the growth
 * always counted from before the first: a later wave finds the memory
 * the earlier ones freed, as a host that has run for a while does. It
 * exits with 1 unless every session connected and stayed connected. */
#define _GNU_SOURCE
#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <sys/resource.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <brisklink.h>

typedef struct {
  long rss_kib, threads, fds;
} Usage;

static long open_descriptors(void) {
  DIR *d = opendir("/proc/self/fd");
  if (d == NULL) return -1;
  long n = 0;
  for (struct dirent *e; (e = readdir(d)) != NULL;) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1; /* the listing's own */
}

static Usage usage_now(void) {
  Usage u = {-1, -1, open_descriptors()};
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

/* poller_threads counts the library's poller (the one thread its parked
 * idle sessions share, named brisk-poller), which is no session's worker
 * and ends on its own 2 s after the last session stopped being parked. */
static long poller_threads(void) {
  DIR *d = opendir("/proc/self/task");
  if (d == NULL) return 0;
  long n = 0;
  for (struct dirent *e; (e = readdir(d)) != NULL;) {
    if (e->d_name[0] == '.') continue;
    char path[300], name[32] = "";
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    FILE *f = fopen(path, "r");
    if (f == NULL) continue;
    if (fgets(name, sizeof name, f) != NULL) n += strncmp(name, "brisk-poller", 12) == 0;
    fclose(f);
  }
  closedir(d);
  return n;
}

/* workers_left: threads beyond |before|'s, the poller apart. */
static long workers_left(Usage before) {
  const long extra = usage_now().threads - before.threads;
  /* Only a count the poller could explain is worth a look at the names. */
  return extra == 1 ? extra - poller_threads() : extra;
}

static void show(const char *when, Usage u) {
  printf("%-28s VmRSS %8.1f MiB  threads %5ld  descriptors %5ld\n", when, u.rss_kib / 1024.0,
         u.threads, u.fds);
}

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* ---- where the resident memory lies ------------------------------------ */

typedef struct {
  uintptr_t start, end;
} Range;

/* thread_stack_pointers collects the stack pointer of every thread but the
 * calling one from /proc/self/task/TID/syscall (its second-to-last field;
 * a thread blocked in a system call, as an idle worker is, has one). */
static int thread_stack_pointers(uintptr_t *sp, int max) {
  int n = 0;
  char path[96], line[512];
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == NULL) return 0;
  const long self = (long)gettid();
  struct dirent *e;
  while (n < max && (e = readdir(tasks)) != NULL) {
    const long tid = atol(e->d_name);
    if (tid <= 0 || tid == self) continue;
    snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
    FILE *f = fopen(path, "r");
    if (f == NULL) continue;
    if (fgets(line, sizeof line, f) != NULL) {
      char *last = strrchr(line, ' ');
      if (last != NULL) {
        *last = '\0';
        char *prev = strrchr(line, ' ');
        if (prev != NULL) sp[n++] = (uintptr_t)strtoull(prev + 1, NULL, 16);
      }
    }
    fclose(f);
  }
  closedir(tasks);
  return n;
}

static int compare_uintptr(const void *a, const void *b) {
  uintptr_t x = *(const uintptr_t *)a, y = *(const uintptr_t *)b;
  return (x > y) - (x < y);
}

static int holds_stack_pointer(const uintptr_t *sp, int n, Range r) {
  int lo = 0, hi = n;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (sp[mid] < r.start) lo = mid + 1;
    else hi = mid;
  }
  return lo < n && sp[lo] < r.end;
}

/* show_where splits the process's resident memory (smaps' Rss) into the
 * worker threads' stacks (the mappings holding a thread's stack pointer,
 * the thread's descriptor and static TLS included), the main heap, other
 * anonymous memory (the other malloc arenas, large blocks malloc mapped on
 * their own) and files (the program and its libraries), each also per
 * session; and malloc's own count of bytes in use and free in its arenas,
 * with the number of arenas. */
static void show_where(int sessions) {
  enum { kStacks, kHeap, kAnon, kFiles, kKinds };
  static const char *names[kKinds] = {"thread stacks", "[heap]", "other anonymous", "files"};
  long rss[kKinds] = {0}, mappings[kKinds] = {0};
  int max = 65536;
  uintptr_t *sp = calloc(max, sizeof *sp);
  int n_sp = sp != NULL ? thread_stack_pointers(sp, max) : 0;
  qsort(sp, n_sp, sizeof *sp, compare_uintptr);
  FILE *f = fopen("/proc/self/smaps", "r");
  if (f == NULL) return;
  char line[512];
  int kind = kFiles;
  while (fgets(line, sizeof line, f) != NULL) {
    unsigned long long start, end;
    char perms[8], path[256] = "";
    unsigned long long offset, inode;
    char dev[16];
    if (sscanf(line, "%llx-%llx %7s %llx %15s %llu %255s", &start, &end, perms, &offset, dev, &inode,
               path) >= 6 &&
        strchr(line, '-') < strchr(line, ' ')) {
      Range r = {(uintptr_t)start, (uintptr_t)end};
      if (strcmp(path, "[heap]") == 0) kind = kHeap;
      else if (inode != 0 || path[0] == '/') kind = kFiles;
      else if (holds_stack_pointer(sp, n_sp, r)) kind = kStacks;
      else kind = kAnon;
      mappings[kind]++;
      continue;
    }
    long kib;
    if (sscanf(line, "Rss: %ld kB", &kib) == 1) rss[kind] += kib;
  }
  fclose(f);
  free(sp);
  printf("resident memory by kind (%d thread stacks found):\n", n_sp);
  for (int k = 0; k < kKinds; k++)
    printf("  %-16s %9.1f MiB in %6ld mappings, %7.1f KiB per session\n", names[k], rss[k] / 1024.0,
           mappings[k], (double)rss[k] / sessions);
  struct mallinfo2 m = mallinfo2();
  char *xml = NULL;
  size_t xml_len = 0;
  int arenas = 0;
  FILE *mem = open_memstream(&xml, &xml_len);
  if (mem != NULL) {
    malloc_info(0, mem);
    fclose(mem);
    for (const char *p = xml; (p = strstr(p, "<heap nr=")) != NULL; p++) arenas++;
    free(xml);
  }
  printf("  malloc: %.1f MiB in use (%.1f KiB per session), %.1f MiB free in %d arenas, %.1f MiB mapped blocks\n",
         (m.uordblks + m.hblkhd) / 1048576.0, (double)(m.uordblks + m.hblkhd) / 1024.0 / sessions,
         m.fordblks / 1048576.0, arenas, m.hblkhd / 1048576.0);
}

/* ---- opening the sessions ------------------------------------------------ */

typedef struct {
  int port;
  const char *user, *password, *command;
  SshSession **sessions;
  int count;
  atomic_int next;
  atomic_int failed;
} Opener;

/* open_idle logs in and waits for the shell's prompt (or the command's first
 * output), so that the session has reached the state it idles in; what came
 * is read and dropped. */
static SshSession *open_idle(const Opener *o) {
  SshSession *s = SshCreate();
  if (s == NULL) return NULL;
  if (o->command != NULL &&
      (SshSetCommand(s, o->command) != 0 || SshSetTerminal(s, NULL, 80, 24) != 0)) {
    SshClose(s);
    return NULL;
  }
  int rc = SshConnect(s, "127.0.0.1", o->port, o->user, o->password, 60000);
  if (rc != 0) {
    char text[128];
    SshErrorText(NULL, rc, text, sizeof text);
    fprintf(stderr, "ssh_idle: SshConnect: %s\n", text);
    SshClose(s);
    return NULL;
  }
  if (!SshWait(s, 60000, 0)) {
    fprintf(stderr, "ssh_idle: no prompt within 60 s\n");
    SshClose(s);
    return NULL;
  }
  char prompt[256];
  while (SshRead(s, prompt, sizeof prompt) > 0) {
  }
  return s;
}

static void *opener_main(void *raw) {
  Opener *o = raw;
  for (;;) {
    int i = atomic_fetch_add(&o->next, 1);
    if (i >= o->count) return NULL;
    o->sessions[i] = open_idle(o);
    if (o->sessions[i] == NULL) atomic_fetch_add(&o->failed, 1);
  }
}

/* open_rest opens sessions [1, count) from |threads| threads. */
static void open_rest(Opener *o, int threads) {
  pthread_t *ids = calloc(threads, sizeof *ids);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  int started = 0;
  for (; started < threads; started++)
    if (pthread_create(&ids[started], &attr, opener_main, o) != 0) break;
  if (started == 0) opener_main(o);
  for (int i = 0; i < started; i++) pthread_join(ids[i], NULL);
  pthread_attr_destroy(&attr);
  free(ids);
}

/* wave opens the sessions, takes the figures and closes them again; the
 * growth per session is counted from |before|, the process before its
 * first session. It returns 1 unless every session connected and stayed
 * connected and every worker ended. */
static int wave(Opener *o, int threads, int settle_s, Usage before) {
  const int count = o->count;
  memset(o->sessions, 0, count * sizeof *o->sessions);
  const double t0 = now_s();
  o->sessions[0] = open_idle(o);
  if (o->sessions[0] == NULL) return 1;
  Usage one = usage_now();
  show("with 1 session", one);
  atomic_store(&o->next, 1);
  open_rest(o, threads);
  const double connected_s = now_s() - t0;
  int open = 0;
  for (int i = 0; i < count; i++) open += o->sessions[i] != NULL;
  printf("%d of %d sessions open and idle %.1f s after the first Connect (%d threads opening)\n", open,
         count, connected_s, threads);
  /* Let every worker settle into its idle wait before measuring. */
  sleep_ms(1000L * settle_s);
  /* What the idle sessions cost the CPU: the whole process over 5 s. */
  struct rusage r0, r1;
  getrusage(RUSAGE_SELF, &r0);
  const double i0 = now_s();
  sleep_ms(5000);
  getrusage(RUSAGE_SELF, &r1);
  const double cpu_s = (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) + (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
                       ((r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec)) / 1e6;
  printf("CPU while idle: %.1f %% of one core (user and system, over %.1f s)\n", 100 * cpu_s / (now_s() - i0),
         now_s() - i0);
  Usage all = usage_now();
  char label[64];
  snprintf(label, sizeof label, "with %d sessions", open);
  show(label, all);
  int alive = 0;
  for (int i = 0; i < count; i++) alive += o->sessions[i] != NULL && SshIsConnected(o->sessions[i]) == 1;
  printf("sessions still connected: %d of %d\n", alive, open);
  const long pollers = poller_threads();
  printf("poller threads: %ld\n", pollers);
  if (open > 1) {
    printf("per session: %.1f KiB (from before any), %.1f KiB (from the first); threads %.2f, descriptors %.2f\n",
           (double)(all.rss_kib - before.rss_kib) / open, (double)(all.rss_kib - one.rss_kib) / (open - 1),
           (double)(all.threads - pollers - before.threads) / open, (double)(all.fds - before.fds) / open);
    show_where(open);
  }
  const double t1 = now_s();
  for (int i = 0; i < count; i++)
    if (o->sessions[i] != NULL) SshClose(o->sessions[i]);
  const double closed_s = now_s() - t1;
  /* Workers let go of their handles on their own time; give them 10 s. */
  int waited = 0;
  while (workers_left(before) > 0 && waited < 10000) {
    sleep_ms(10);
    waited += 10;
  }
  printf("closing them took %.2f s, every worker gone %.2f s after the first Close\n", closed_s,
         now_s() - t1);
  const int workers_gone = workers_left(before) <= 0;
  while (usage_now().threads > before.threads && waited < 10000) {
    sleep_ms(10);
    waited += 10;
  }
  printf("the poller gone %.2f s after the first Close\n", now_s() - t1);
  snprintf(label, sizeof label, "%.1f s after closing them", now_s() - t1);
  show(label, usage_now());
  return open != count || alive != open || !workers_gone;
}

int main(int argc, char **argv) {
  const char *password = getenv("BRISK_PASSWORD");
  int threads = 1, settle_s = 2, waves = 1, opt;
  const char *command = NULL;
  while ((opt = getopt(argc, argv, "j:e:s:w:")) != -1) {
    if (opt == 'j') threads = atoi(optarg);
    else if (opt == 'w') waves = atoi(optarg);
    else if (opt == 's') settle_s = atoi(optarg);
    else if (opt == 'e') command = optarg;
    else threads = 0;
  }
  int count = argc - optind == 3 ? atoi(argv[optind + 2]) : 0;
  if (password == NULL || count < 2 || threads < 1 || waves < 1) {
    fprintf(stderr, "usage: BRISK_PASSWORD=... ssh_idle [-j THREADS] [-e COMMAND] [-s SECONDS] [-w WAVES] PORT USER COUNT (COUNT >= 2)\n");
    return 2;
  }
  Opener o = {.port = atoi(argv[optind]), .user = argv[optind + 1], .password = password,
              .command = command, .sessions = calloc(count, sizeof(SshSession *)), .count = count};
  Usage before = usage_now();
  show("before any session", before);
  int failed = 0;
  for (int w = 1; w <= waves && !failed; w++) {
    if (waves > 1) printf("wave %d of %d\n", w, waves);
    failed = wave(&o, threads, settle_s, before);
  }
  free(o.sessions);
  return failed;
}

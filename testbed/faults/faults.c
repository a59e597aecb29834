/* The fault injector of the test bed: loaded with LD_PRELOAD into one test process, it counts the
 * calls of each kind that the process makes on files below chosen folders and acts at the Nth call
 * of one kind. Silent when VELMORA_FAULT_DIRS is unset.
 *
 *   VELMORA_FAULT_DIRS    folders, separated by ':'; only calls on paths below them count
 *   VELMORA_FAULT_SKIP    folders below those that do not count (the plug-in's log folder)
 *   VELMORA_FAULT_KIND    open read write fsync rename unlink mkdir readdir flock close stat fstat
 *                         truncate seek chmod (permissions and times) access link
 *   VELMORA_FAULT_N       the call of that kind (from 1) that the act hits
 *   VELMORA_FAULT_MATCH   optional: N counts only the calls whose path contains this text (a
 *                         call of one file, whatever other threads do meanwhile); "=PATH": only
 *                         the calls on exactly that path
 *   VELMORA_FAULT_ACT     errno (fail with VELMORA_FAULT_ERRNO: ENOSPC EIO EMFILE EACCES EINTR ...),
 *                         short (a write of part of its bytes, and the next write of that
 *                         descriptor fails with VELMORA_FAULT_ERRNO: a full disk; other kinds: errno),
 *                         kill-before, kill-after (SIGKILL just before or just after the call),
 *                         lasting (call N and every later one of the kind, on a path holding
 *                         VELMORA_FAULT_MATCH when set, fail with VELMORA_FAULT_ERRNO: a disk
 *                         that keeps failing, so that a second look cannot make up for the first)
 *   VELMORA_FAULT_COUNTS  file that gets "kind count" per line when the process ends normally
 *   VELMORA_FAULT_TRACE   file that gets one line per write, flush and rename, in call order:
 *                         "write PATH", "fsync PATH", "rename OLD NEW", "create PATH", and
 *                         "fsync-failed PATH" for a flush this injector failed,
 *                         "return RESULT" where the host calls velmora_fault_mark at an entry
 *                         point's return
 *   VELMORA_FAULT_TIMES   file that gets the trace's lines again, each after the wall-clock time of
 *                         its call ("SECONDS.MICROSECONDS "): what the commands the process runs
 *                         write (traced by the kernel) is put in order with them
 *   VELMORA_FAULT_SITES   file that gets "kind OBJECT OFFSET..." for each counted call that creates,
 *                         renames or removes a name (open with O_CREAT, fopen to write, rename,
 *                         unlink, rmdir, mkdir, link): the code that made it, as the first six frames
 *                         outside this library and the C and C++ runtime, innermost first
 *                         (addr2line -e OBJECT OFFSET)
 *   VELMORA_FAULT_DURABLE folder that gets what a power cut could leave: the watched folders at
 *                         the start, each change of bytes or names, and the bytes and names each
 *                         flush made durable (below, at DurableStart)
 *   VELMORA_FAULT_LOG     file that gets one line naming the call the act hit
 *   VELMORA_FAULT_CALLS   file that gets "kind n path" for every counted call (to pick a case),
 *                         and after the line of an open that creates or truncates its file
 *                         (O_CREAT, O_TRUNC, fopen to write or append), or is the first open
 *                         after an entry point's return or a stream's fclose that wrote,
 *                         "open-change n path": the opens a power cut is taken after
 *
 * The library reads its settings when loaded and then removes them and itself from the environment,
 * and acts only while getpid() is the pid of that moment: the commands the process runs (and a
 * forked child) are left alone. Threads share the counters. Calls that other libraries make through
 * the C library's exported functions (the key library's file callbacks, libstdc++) are seen; calls
 * that the C library makes internally (stdio's own writes) are not, except fopen, fflush and fclose
 * of a watched stream. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <ftw.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { K_OPEN, K_READ, K_WRITE, K_FSYNC, K_RENAME, K_UNLINK, K_MKDIR, K_READDIR, K_FLOCK, K_CLOSE, K_STAT,
       K_FSTAT, K_TRUNCATE, K_SEEK, K_CHMOD, K_ACCESS, K_LINK, K_COUNT };
static const char *const kKinds[K_COUNT] = {"open",   "read",  "write",   "fsync", "rename", "unlink",
                                             "mkdir",  "readdir", "flock", "close", "stat",
                                             "fstat", "truncate", "seek", "chmod", "access", "link"};
enum { A_NONE, A_ERRNO, A_SHORT, A_KILL_BEFORE, A_KILL_AFTER, A_LASTING };
enum { MAX_DIRS = 8, MAX_FD = 4096 };

static int g_on;            /* VELMORA_FAULT_DIRS was set */
static pid_t g_pid;         /* the process the library was loaded for */
static char g_dirs[MAX_DIRS][PATH_MAX], g_skips[MAX_DIRS][PATH_MAX];
static int g_ndirs, g_nskips;
static int g_kind = -1, g_act = A_NONE, g_errno = EIO;
static long g_n, g_matched;
static char g_match[PATH_MAX + 1]; /* "=" and a whole path */
static long g_counts[K_COUNT];
/* Set by what a later power cut sees and no cut right after it covers (an entry point's return, a
 * stream's bytes written by its fclose): the next counted open is marked as a change, so that a cut
 * follows it even when it only reads. */
static int g_uncut;
static char g_countsPath[PATH_MAX], g_tracePath[PATH_MAX], g_logPath[PATH_MAX];
static int g_traceFd = -1, g_callsFd = -1, g_timesFd = -1, g_sitesFd = -1;
static int g_fullFd = -1;   /* after a short write: the descriptor whose next write fails */
static char *g_fdPath[MAX_FD]; /* watched descriptors and their paths */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static __thread int t_inside;

#define REAL(name) static __typeof__(name) *real_##name; if (!real_##name) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

static int Active(void) { return g_on && !t_inside && syscall(SYS_getpid) == g_pid; }

static int ErrnoByName(const char *s) {
    static const struct { const char *n; int v; } t[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EMFILE", EMFILE},
        {"ENFILE", ENFILE}, {"EACCES", EACCES}, {"EINTR", EINTR}, {"EDQUOT", EDQUOT}, {"EAGAIN", EAGAIN}, {"ENOENT", ENOENT}, {"EINVAL", EINVAL}};
    for (size_t i = 0; i < sizeof t / sizeof t[0]; ++i) if (strcmp(s, t[i].n) == 0) return t[i].v;
    return atoi(s) > 0 ? atoi(s) : EIO;
}

static void RawAppend(const char *path, const char *text) {
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)syscall(SYS_write, fd, text, strlen(text));
    (void)syscall(SYS_close, fd);
}

static void WriteCounts(void) {
    if (!g_on || g_countsPath[0] == '\0' || syscall(SYS_getpid) != g_pid) return;
    char text[1024];
    size_t len = 0;
    for (int k = 0; k < K_COUNT; ++k)
        len += (size_t)snprintf(text + len, sizeof text - len, "%s %ld\n", kKinds[k], __atomic_load_n(&g_counts[k], __ATOMIC_SEQ_CST));
    (void)syscall(SYS_unlink, g_countsPath);
    RawAppend(g_countsPath, text);
}

static int Folders(const char *list, char out[MAX_DIRS][PATH_MAX]) {
    int count = 0;
    for (const char *p = list; *p && count < MAX_DIRS;) {
        const char *end = strchr(p, ':');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > 0 && len < PATH_MAX) {
            memcpy(out[count], p, len);
            while (len > 1 && out[count][len - 1] == '/') --len;
            out[count++][len] = '\0';
        }
        if (!end) break;
        p = end + 1;
    }
    return count;
}

static int Below(const char *abs, char dirs[MAX_DIRS][PATH_MAX], int count) {
    for (int i = 0; i < count; ++i) {
        size_t len = strlen(dirs[i]);
        if (strncmp(abs, dirs[i], len) == 0 && (abs[len] == '\0' || abs[len] == '/')) return 1;
    }
    return 0;
}

static void DurableStart(const char *dir); /* the record of what a power cut could leave */

__attribute__((constructor)) static void Load(void) {
    const char *dirs = getenv("VELMORA_FAULT_DIRS");
    if (dirs == NULL || dirs[0] == '\0') return;
    g_pid = (pid_t)syscall(SYS_getpid);
    g_ndirs = Folders(dirs, g_dirs);
    const char *v;
    if ((v = getenv("VELMORA_FAULT_SKIP")) != NULL) g_nskips = Folders(v, g_skips);
    if ((v = getenv("VELMORA_FAULT_KIND")) != NULL)
        for (int k = 0; k < K_COUNT; ++k) if (strcmp(v, kKinds[k]) == 0) g_kind = k;
    if ((v = getenv("VELMORA_FAULT_N")) != NULL) g_n = atol(v);
    if ((v = getenv("VELMORA_FAULT_MATCH")) != NULL) snprintf(g_match, sizeof g_match, "%s", v);
    if ((v = getenv("VELMORA_FAULT_ERRNO")) != NULL) g_errno = ErrnoByName(v);
    if ((v = getenv("VELMORA_FAULT_ACT")) != NULL) {
        g_act = strcmp(v, "errno") == 0 ? A_ERRNO : strcmp(v, "short") == 0 ? A_SHORT
              : strcmp(v, "kill-before") == 0 ? A_KILL_BEFORE : strcmp(v, "kill-after") == 0 ? A_KILL_AFTER
              : strcmp(v, "lasting") == 0 ? A_LASTING : A_NONE;
    }
    if ((v = getenv("VELMORA_FAULT_COUNTS")) != NULL) snprintf(g_countsPath, sizeof g_countsPath, "%s", v);
    if ((v = getenv("VELMORA_FAULT_TRACE")) != NULL) snprintf(g_tracePath, sizeof g_tracePath, "%s", v);
    if ((v = getenv("VELMORA_FAULT_LOG")) != NULL) snprintf(g_logPath, sizeof g_logPath, "%s", v);
    if ((v = getenv("VELMORA_FAULT_CALLS")) != NULL)
        g_callsFd = (int)syscall(SYS_openat, AT_FDCWD, v, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_TRUNC, 0644);
    if ((v = getenv("VELMORA_FAULT_SITES")) != NULL)
        g_sitesFd = (int)syscall(SYS_openat, AT_FDCWD, v, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_TRUNC, 0644);
    if ((v = getenv("VELMORA_FAULT_TIMES")) != NULL)
        g_timesFd = (int)syscall(SYS_openat, AT_FDCWD, v, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_TRUNC, 0644);
    if (g_tracePath[0]) g_traceFd = (int)syscall(SYS_openat, AT_FDCWD, g_tracePath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_TRUNC, 0644);
    static const char *const names[] = {"VELMORA_FAULT_DIRS", "VELMORA_FAULT_KIND", "VELMORA_FAULT_N", "VELMORA_FAULT_ACT",
        "VELMORA_FAULT_ERRNO", "VELMORA_FAULT_SKIP", "VELMORA_FAULT_CALLS", "VELMORA_FAULT_MATCH", "VELMORA_FAULT_COUNTS", "VELMORA_FAULT_TRACE", "VELMORA_FAULT_LOG",
        "VELMORA_FAULT_TIMES", "VELMORA_FAULT_SITES", "VELMORA_FAULT_DURABLE", "LD_PRELOAD"};
    const char *durable = getenv("VELMORA_FAULT_DURABLE");
    char durableDir[PATH_MAX] = "";
    if (durable != NULL) snprintf(durableDir, sizeof durableDir, "%s", durable);
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) unsetenv(names[i]);
    if (durableDir[0]) DurableStart(durableDir); /* the base, before any call of another thread counts */
    g_on = 1;
    atexit(WriteCounts);
}

__attribute__((destructor)) static void Unload(void) { WriteCounts(); }

/* path of a descriptor as the kernel names it, "" when unknown */
static void FdName(int fd, char *out) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, PATH_MAX - 1);
    out[n > 0 ? n : 0] = '\0';
}

/* absolute form of (dirfd, path) in out (no resolution of links or dots) */
static void Absolute(int dirfd, const char *path, char *out) {
    if (path == NULL) { out[0] = '\0'; return; }
    if (path[0] == '/') { snprintf(out, PATH_MAX, "%s", path); return; }
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) { if (getcwd(base, sizeof base) == NULL) base[0] = '\0'; }
    else FdName(dirfd, base);
    int n = snprintf(out, PATH_MAX, "%s/%s", base, path);
    if (n < 0 || n >= PATH_MAX) out[0] = '\0'; /* too long to name: not watched */
}

/* A file opened again through /proc/self/fd/N (or /proc/PID/fd/N of this process) is the file
 * that descriptor names: out becomes that file's path when it is one. */
static void ThroughProc(char *out) {
    char own[64];
    snprintf(own, sizeof own, "/proc/%d/fd/", (int)syscall(SYS_getpid));
    if (strncmp(out, "/proc/self/fd/", 14) != 0 && strncmp(out, "/proc/thread-self/fd/", 21) != 0 &&
        strncmp(out, own, strlen(own)) != 0) return;
    char target[PATH_MAX];
    ssize_t n = readlink(out, target, sizeof target - 1);
    if (n <= 0 || target[0] != '/') return;
    target[n] = '\0';
    if (n > 10 && strcmp(target + n - 10, " (deleted)") == 0) target[n - 10] = '\0';
    memcpy(out, target, (size_t)n + 1);
}

static int Watched(const char *abs) { return Below(abs, g_dirs, g_ndirs) && !Below(abs, g_skips, g_nskips); }

static const char *FdPath(int fd) {
    if (fd < 0 || fd >= MAX_FD) return NULL;
    return __atomic_load_n(&g_fdPath[fd], __ATOMIC_ACQUIRE);
}

/* Only the process the injector was loaded for keeps the table: a child forked while another
 * thread held g_lock would wait on it for good (it closes or duplicates before its exec). */
static void Remember(int fd, const char *abs) {
    if (fd < 0 || fd >= MAX_FD || syscall(SYS_getpid) != g_pid) return;
    char *copy = strdup(abs);
    pthread_mutex_lock(&g_lock);
    free(g_fdPath[fd]);
    g_fdPath[fd] = copy;
    pthread_mutex_unlock(&g_lock);
}

static void Forget(int fd) {
    if (fd < 0 || fd >= MAX_FD || FdPath(fd) == NULL || syscall(SYS_getpid) != g_pid) return;
    pthread_mutex_lock(&g_lock);
    free(g_fdPath[fd]);
    g_fdPath[fd] = NULL;
    pthread_mutex_unlock(&g_lock);
}

/* After a rename, a descriptor of the file stands under the file's new name, as the kernel names
 * it (and, for an exchange, one of the other file under the old name): its later calls are
 * counted, failed and traced under the name it has then. */
static void FollowRename(const char *from, const char *to, int exchange) {
    pthread_mutex_lock(&g_lock);
    for (int fd = 0; fd < MAX_FD; ++fd) {
        const char *now = g_fdPath[fd];
        const char *next = now == NULL ? NULL : strcmp(now, from) == 0 ? to
                         : exchange && strcmp(now, to) == 0 ? from : NULL;
        if (next == NULL) continue;
        char *copy = strdup(next);
        if (copy == NULL) continue;
        free(g_fdPath[fd]);
        __atomic_store_n(&g_fdPath[fd], copy, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_lock);
}

static void Trace(const char *what, const char *a, const char *b) {
    if (g_traceFd < 0 || a == NULL) return;
    char line[2 * PATH_MAX + 32];
    int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, a, b ? " " : "", b ? b : "");
    if (n <= 0) return;
    if (n >= (int)sizeof line) n = (int)sizeof line - 1;
    (void)syscall(SYS_write, g_traceFd, line, (size_t)n);
    if (g_timesFd >= 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        char timed[sizeof line + 32];
        int m = snprintf(timed, sizeof timed, "%lld.%06ld %s", (long long)now.tv_sec, now.tv_nsec / 1000, line);
        if (m > 0) (void)syscall(SYS_write, g_timesFd, timed, (size_t)(m < (int)sizeof timed ? m : (int)sizeof timed - 1));
    }
}

/* What a power cut could leave (VELMORA_FAULT_DURABLE=DIR): DIR/record gets, in call order and
 * tab-separated, the watched folders' state when the process started ("base-dir PATH", "base PATH
 * DEV:INO MODE COPY" with the file's bytes in DIR/COPY), each change of a file's bytes ("write
 * PATH DEV:INO"), each successful flush of a file ("sync PATH DEV:INO COPY": the bytes that are
 * durable now; a write through an O_SYNC/O_DSYNC descriptor is one too) or of a folder ("dirsync
 * PATH", one "entry PATH DEV:INO TYPE" per name it holds, then "dirsync-end PATH"), and each
 * change of a name:
 * "create PATH DEV:INO", "rename OLD NEW DEV:INO", "exchange A B INO-NOW-AT-A INO-NOW-AT-B",
 * "unlink PATH", "link OLD NEW DEV:INO", "mkdir PATH DEV:INO"; and "return RESULT" at each entry
 * point's return that the host marks (what the act answered). Written before a kill-after act,
 * so the record holds the call the act killed after. Only the first process that loads the
 * library with the setting records the base (a later process of the same act adds its calls). */
static char g_durable[PATH_MAX - 64];
static int g_durableFd = -1;
static long g_copySeq;
static pthread_mutex_t g_durableLock = PTHREAD_MUTEX_INITIALIZER;

static void DurableText(const char *text, size_t len) {
    if (g_durableFd >= 0 && len > 0) (void)syscall(SYS_write, g_durableFd, text, len);
}

static void DurableLine(const char *a, const char *b, const char *c, const char *d, const char *e) {
    const char *parts[] = {a, b, c, d, e};
    char line[3 * PATH_MAX + 128];
    size_t used = 0;
    for (int i = 0; i < 5 && parts[i] != NULL; ++i) {
        int n = snprintf(line + used, sizeof line - used, "%s%s", i ? "\t" : "", parts[i]);
        if (n < 0 || (size_t)n >= sizeof line - used - 1) return; /* too long to record */
        used += (size_t)n;
    }
    line[used++] = '\n';
    DurableText(line, used);
}

static void InodeText(const struct stat *st, char *out) {
    snprintf(out, 64, "%llu:%llu", (unsigned long long)st->st_dev, (unsigned long long)st->st_ino);
}

/* The bytes of an open file (through a descriptor of its own, read from the start) into a new
 * copy; its name in out, "-" when it could not be made (bytes unknown, never "none"). */
static void CopyBytes(int from, char *out) {
    snprintf(out, 32, "-");
    char name[32], path[PATH_MAX];
    snprintf(name, sizeof name, "c%ld", __atomic_add_fetch(&g_copySeq, 1, __ATOMIC_SEQ_CST));
    if (snprintf(path, sizeof path, "%s/%s", g_durable, name) >= (int)sizeof path) return;
    int to = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0) return;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = (ssize_t)syscall(SYS_pread64, from, buf, sizeof buf, at);
        if (n <= 0) { if (n == 0) snprintf(out, 32, "%s", name); break; }
        if ((ssize_t)syscall(SYS_write, to, buf, (size_t)n) != n) break;
        at += n;
    }
    (void)syscall(SYS_close, to);
}

/* (through /proc/self/fd/N, a link to the descriptor's file, followed; any other path not) */
static void CopyOfPath(const char *path, char *out) {
    snprintf(out, 32, "-");
    int follow = strncmp(path, "/proc/self/fd/", 14) == 0;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return;
    CopyBytes(fd, out);
    (void)syscall(SYS_close, fd);
}

static int BaseEntry(const char *path, const struct stat *st, int type, struct FTW *ftw) {
    (void)ftw;
    if (!Watched(path) && !Below(path, g_dirs, g_ndirs)) return 0;
    if (Below(path, g_skips, g_nskips)) return 0;
    char ino[64], mode[32], copy[32] = "";
    InodeText(st, ino);
    snprintf(mode, sizeof mode, "%o", (unsigned)(st->st_mode & 07777));
    if (type == FTW_D) DurableLine("base-dir", path, ino, mode, NULL);
    else if (type == FTW_F && S_ISREG(st->st_mode)) {
        CopyOfPath(path, copy);
        DurableLine("base", path, ino, mode, copy);
    }
    return 0;
}

static void DurableStart(const char *dir) {
    snprintf(g_durable, sizeof g_durable, "%s", dir);
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/record", g_durable) >= (int)sizeof path) return;
    int first = (int)syscall(SYS_faccessat, AT_FDCWD, path, F_OK) != 0;
    g_durableFd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (g_durableFd < 0 || !first) {
        g_copySeq = 1000000L * (long)syscall(SYS_getpid); /* copies of a later process never collide */
        return;
    }
    t_inside = 1;
    for (int i = 0; i < g_ndirs; ++i) (void)nftw(g_dirs[i], BaseEntry, 16, FTW_PHYS);
    t_inside = 0;
}

static int Recording(void) { return g_durableFd >= 0; }

/* The cut (the kill of a power-cut act, taken by whichever thread makes the Nth call) waits for
 * this lock, and every recorded call holds it from the real call to the end of its record: so
 * the process never dies between a change and its record, and no name changes between a
 * folder's flush and the listing recorded for it. Held only while recording, by the process
 * that records (a child forked meanwhile never takes it). */
static pthread_mutex_t g_cutLock = PTHREAD_MUTEX_INITIALIZER;
static int CutHold(void) {
    if (!Recording() || syscall(SYS_getpid) != g_pid) return 0;
    pthread_mutex_lock(&g_cutLock);
    return 1;
}
static void CutRelease(int held) { if (held) pthread_mutex_unlock(&g_cutLock); }
static void CutKill(void) {
    if (Recording()) pthread_mutex_lock(&g_cutLock); /* never released: the process ends here */
    (void)syscall(SYS_kill, g_pid, SIGKILL);
}

/* A change of the bytes of fd's file (synced: through an O_SYNC/O_DSYNC descriptor, on disk now) */
/* "write" for a change of the file's bytes; with `truncated`, "trunc" too (its length was set:
   a cut before its flush may keep the new length without the bytes written after it). */
static void DurableWrite(int fd, const char *path, int synced, int truncated) {
    if (!Recording() || path == NULL) return;
    struct stat st;
    if (syscall(SYS_fstat, fd, &st) != 0) return;
    char ino[64], copy[32];
    InodeText(&st, ino);
    int saved = t_inside;
    t_inside = 1;
    pthread_mutex_lock(&g_durableLock);
    DurableLine("write", path, ino, NULL, NULL);
    if (truncated) DurableLine("trunc", path, ino, NULL, NULL);
    if (synced) {
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        CopyOfPath(self, copy);
        DurableLine("sync", path, ino, copy, NULL);
    }
    pthread_mutex_unlock(&g_durableLock);
    t_inside = saved;
}

static void DurableSync(int fd, const char *path) {
    if (!Recording() || path == NULL) return;
    struct stat st;
    if (syscall(SYS_fstat, fd, &st) != 0) return;
    char ino[64], copy[32];
    InodeText(&st, ino);
    int saved = t_inside;
    t_inside = 1;
    pthread_mutex_lock(&g_durableLock);
    if (S_ISDIR(st.st_mode)) {
        DurableLine("dirsync", path, NULL, NULL, NULL);
        DIR *d = opendir(path);
        struct dirent *e;
        while (d != NULL && (e = readdir(d)) != NULL) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            char child[PATH_MAX], cino[64];
            struct stat cs;
            if (snprintf(child, sizeof child, "%s/%s", path, e->d_name) >= (int)sizeof child) continue;
            if (syscall(SYS_newfstatat, AT_FDCWD, child, &cs, AT_SYMLINK_NOFOLLOW) != 0) continue;
            InodeText(&cs, cino);
            DurableLine("entry", child, cino, S_ISDIR(cs.st_mode) ? "dir" : S_ISREG(cs.st_mode) ? "file" : "other", NULL);
        }
        if (d != NULL) closedir(d);
        DurableLine("dirsync-end", path, NULL, NULL, NULL);
    } else if (S_ISREG(st.st_mode)) {
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        CopyOfPath(self, copy);
        DurableLine("sync", path, ino, copy, NULL);
    }
    pthread_mutex_unlock(&g_durableLock);
    t_inside = saved;
}

/* A change of a name, once done: the inode now under `inoOf` (NULL: none) */
static void DurableName(const char *what, const char *a, const char *b, const char *inoOf, const char *inoOf2) {
    if (!Recording()) return;
    char ino[64] = "", ino2[64] = "";
    struct stat st;
    if (inoOf && syscall(SYS_newfstatat, AT_FDCWD, inoOf, &st, AT_SYMLINK_NOFOLLOW) == 0) InodeText(&st, ino);
    if (inoOf2 && syscall(SYS_newfstatat, AT_FDCWD, inoOf2, &st, AT_SYMLINK_NOFOLLOW) == 0) InodeText(&st, ino2);
    pthread_mutex_lock(&g_durableLock);
    if (b == NULL) DurableLine(what, a, inoOf ? ino : NULL, NULL, NULL);
    else DurableLine(what, a, b, inoOf ? ino : NULL, inoOf2 ? ino2 : NULL);
    pthread_mutex_unlock(&g_durableLock);
}

/* The code that made a call creating, renaming or removing a name: the frames of the stack that
 * lie outside this library and the runtime libraries, as objects and offsets. */
static int Runtime(const char *object) {
    static const char *const runtime[] = {"/libc.so", "/libc-", "/libstdc++", "/libgcc_s", "/ld-linux"};
    for (size_t i = 0; i < sizeof runtime / sizeof runtime[0]; ++i)
        if (strstr(object, runtime[i]) != NULL) return 1;
    return 0;
}
static void Site(const char *what) {
    if (g_sitesFd < 0 || t_inside) return;
    t_inside = 1;
    void *frames[24];
    int count = backtrace(frames, 24);
    Dl_info self, info;
    int haveSelf = dladdr((void *)Site, &self);
    char line[4 * PATH_MAX];
    int used = snprintf(line, sizeof line, "%s", what), kept = 0;
    for (int i = 1; i < count; ++i) {
        if (!dladdr(frames[i], &info) || info.dli_fbase == NULL) continue;
        if (haveSelf && info.dli_fbase == self.dli_fbase) continue;
        char object[PATH_MAX];
        if (info.dli_fname != NULL && info.dli_fname[0] == '/') snprintf(object, sizeof object, "%s", info.dli_fname);
        else {
            ssize_t n = readlink("/proc/self/exe", object, sizeof object - 1);
            object[n > 0 ? n : 0] = '\0';
        }
        if (Runtime(object)) continue;
        int room = (int)sizeof line - used;
        int len = snprintf(line + used, (size_t)room, " %s 0x%lx", object,
                           (unsigned long)((char *)frames[i] - (char *)info.dli_fbase - 1));
        if (len <= 0 || len >= room - 1) break;
        used += len;
        if (++kept == 6) break;
    }
    if (kept > 0) {
        line[used++] = '\n';
        (void)syscall(SYS_write, g_sitesFd, line, (size_t)used);
    }
    t_inside = 0;
}

/* The host's mark of an entry point's return ("return RESULT" in the trace): what a power cut
 * right then keeps is what the trace flushed before it. */
__attribute__((visibility("default"))) void velmora_fault_mark(const char *result) {
    if (Active()) Trace("return", result, NULL);
    if (Active()) __atomic_store_n(&g_uncut, 1, __ATOMIC_SEQ_CST);
    if (Active() && Recording() && result != NULL) {
        int cut = CutHold();
        pthread_mutex_lock(&g_durableLock);
        DurableLine("return", result, NULL, NULL, NULL);
        pthread_mutex_unlock(&g_durableLock);
        CutRelease(cut);
    }
}

/* Counts a call of a kind on a watched path (`changes`: an open that creates or truncates); the act
 * to take now (A_NONE mostly). */
static int CountCall(int kind, const char *abs, int changes) {
    long n = __atomic_add_fetch(&g_counts[kind], 1, __ATOMIC_SEQ_CST);
    if (kind == K_OPEN && __atomic_exchange_n(&g_uncut, 0, __ATOMIC_SEQ_CST)) changes = 1;
    if (g_callsFd >= 0) {
        /* both lines in one write: another thread's line never comes between them */
        char line[2 * PATH_MAX + 128];
        int len = snprintf(line, sizeof line, "%s %ld %s\n", kKinds[kind], n, abs ? abs : "");
        if (changes && len > 0 && len < (int)sizeof line)
            len += snprintf(line + len, sizeof line - (size_t)len, "%s-change %ld %s\n", kKinds[kind], n, abs ? abs : "");
        if (len > 0) (void)syscall(SYS_write, g_callsFd, line, (size_t)(len < (int)sizeof line ? len : (int)sizeof line - 1));
    }
    if (kind != g_kind || g_act == A_NONE) return A_NONE;
    if (g_match[0] != '\0') {
        if (abs == NULL || (g_match[0] == '=' ? strcmp(abs, g_match + 1) != 0 : strstr(abs, g_match) == NULL))
            return A_NONE;
        n = __atomic_add_fetch(&g_matched, 1, __ATOMIC_SEQ_CST);
    }
    if (g_act == A_LASTING ? n < g_n : n != g_n) return A_NONE;
    if (g_logPath[0] && n == g_n) {
        char line[PATH_MAX + 64];
        snprintf(line, sizeof line, "%s %ld %s\n", kKinds[kind], n, abs ? abs : "");
        RawAppend(g_logPath, line);
    }
    if (g_act == A_KILL_BEFORE) CutKill();
    return g_act == A_LASTING ? A_ERRNO : g_act;
}

static int Count(int kind, const char *abs) { return CountCall(kind, abs, 0); }

static void KillAfter(int act) { if (act == A_KILL_AFTER) CutKill(); }

/* Common frame of the calls: F is the act; on A_ERRNO/A_SHORT (non-write) the call fails. */
#define FAIL_IF(act, ret) do { if ((act) == A_ERRNO || (act) == A_SHORT) { errno = g_errno; return (ret); } } while (0)

static int OpenCommon(int dirfd, const char *path, int flags, mode_t mode, int at) {
    REAL(openat);
    if (!Active()) return real_openat(dirfd, path, flags, mode);
    char abs[PATH_MAX];
    Absolute(at ? dirfd : AT_FDCWD, path, abs);
    ThroughProc(abs);
    if (!Watched(abs)) return real_openat(dirfd, path, flags, mode);
    if (flags & O_CREAT) Site("create");
    int act = CountCall(K_OPEN, abs, (flags & (O_CREAT | O_TRUNC)) != 0);
    FAIL_IF(act, -1);
    int cut = (flags & (O_CREAT | O_TRUNC)) ? CutHold() : 0;
    int fd = real_openat(dirfd, path, flags, mode);
    int saved = errno;
    if (fd >= 0) {
        Remember(fd, abs);
        if (flags & (O_CREAT | O_TRUNC)) Trace("create", abs, NULL);
        if (flags & O_CREAT) DurableName("create", abs, NULL, abs, NULL);
        if (flags & O_TRUNC) DurableWrite(fd, abs, 0, 1);
    }
    CutRelease(cut);
    KillAfter(act);
    errno = saved;
    return fd;
}

static mode_t ModeArg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0; }
int open(const char *p, int f, ...) { va_list ap; va_start(ap, f); mode_t m = ModeArg(f, ap); va_end(ap); return OpenCommon(AT_FDCWD, p, f, m, 0); }
int open64(const char *p, int f, ...) { va_list ap; va_start(ap, f); mode_t m = ModeArg(f, ap); va_end(ap); return OpenCommon(AT_FDCWD, p, f, m, 0); }
int openat(int d, const char *p, int f, ...) { va_list ap; va_start(ap, f); mode_t m = ModeArg(f, ap); va_end(ap); return OpenCommon(d, p, f, m, 1); }
int openat64(int d, const char *p, int f, ...) { va_list ap; va_start(ap, f); mode_t m = ModeArg(f, ap); va_end(ap); return OpenCommon(d, p, f, m, 1); }

static FILE *FopenCommon(const char *path, const char *mode, FILE *(*real)(const char *, const char *)) {
    if (!Active()) return real(path, mode);
    char abs[PATH_MAX];
    Absolute(AT_FDCWD, path, abs);
    ThroughProc(abs);
    if (!Watched(abs)) return real(path, mode);
    if (mode[0] == 'w' || mode[0] == 'a') Site("create");
    int act = CountCall(K_OPEN, abs, mode[0] == 'w' || mode[0] == 'a');
    FAIL_IF(act, NULL);
    int cut = (mode[0] == 'w' || mode[0] == 'a') ? CutHold() : 0;
    t_inside = 1;
    FILE *f = real(path, mode);
    t_inside = 0;
    int saved = errno;
    if (f != NULL) {
        Remember(fileno(f), abs);
        if (mode[0] == 'w' || mode[0] == 'a') Trace("create", abs, NULL);
        if (mode[0] == 'w' || mode[0] == 'a') DurableName("create", abs, NULL, abs, NULL);
        if (mode[0] == 'w') DurableWrite(fileno(f), abs, 0, 1);
    }
    CutRelease(cut);
    KillAfter(act);
    errno = saved;
    return f;
}
FILE *fopen(const char *p, const char *m) { REAL(fopen); return FopenCommon(p, m, real_fopen); }
FILE *fopen64(const char *p, const char *m) { REAL(fopen64); return FopenCommon(p, m, real_fopen64); }

/* fd-based calls: the descriptor's remembered path decides */
#define FD_FRAME(kind, fd, ret)                       \
    const char *path_ = Active() ? FdPath(fd) : NULL; \
    int act_ = path_ ? Count(kind, path_) : A_NONE;   \
    FAIL_IF(act_, ret)

ssize_t read(int fd, void *b, size_t n) {
    REAL(read);
    FD_FRAME(K_READ, fd, -1);
    ssize_t r = real_read(fd, b, n);
    int e = errno; KillAfter(act_); errno = e;
    return r;
}
ssize_t pread(int fd, void *b, size_t n, off_t o) {
    REAL(pread);
    FD_FRAME(K_READ, fd, -1);
    ssize_t r = real_pread(fd, b, n, o);
    int e = errno; KillAfter(act_); errno = e;
    return r;
}
ssize_t pread64(int fd, void *b, size_t n, off_t o) { return pread(fd, b, n, o); }

/* A write through a descriptor opened O_SYNC or O_DSYNC is on disk when it returns: traced as
 * "write-sync PATH", so that a power cut model asks no flush after it. */
static const char *WriteWord(int fd) { int fl = fcntl(fd, F_GETFL); return fl >= 0 && (fl & O_DSYNC) == O_DSYNC ? "write-sync" : "write"; }

static ssize_t WriteCommon(int fd, const void *b, size_t n, off_t o, int positioned) {
    REAL(write); REAL(pwrite);
    const char *path = Active() ? FdPath(fd) : NULL;
    int act = path ? Count(K_WRITE, path) : A_NONE;
    if (act == A_ERRNO) { errno = g_errno; return -1; }
    int full = fd;
    if (path && act == A_NONE && fd >= 0 &&
        __atomic_compare_exchange_n(&g_fullFd, &full, -1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        errno = g_errno; /* the disk is full now */
        return -1;
    }
    if (act == A_SHORT) { /* part of the bytes: what a nearly full disk takes */
        n = n > 1 ? n / 2 : n;
        __atomic_store_n(&g_fullFd, fd, __ATOMIC_SEQ_CST);
    }
    if (path) Trace(WriteWord(fd), path, NULL);
    int cut = path ? CutHold() : 0;
    ssize_t r = positioned ? real_pwrite(fd, b, n, o) : real_write(fd, b, n);
    int e = errno;
    if (path && r >= 0) DurableWrite(fd, path, WriteWord(fd)[5] == '-', 0);
    CutRelease(cut);
    KillAfter(act); errno = e;
    return r;
}
ssize_t write(int fd, const void *b, size_t n) { return WriteCommon(fd, b, n, 0, 0); }

/* Gathered writes (libstdc++'s file streams write a full buffer and the new bytes with writev):
 * the same kind and acts as write; a short one takes the first half of the bytes. */
static ssize_t VectorCommon(int fd, const struct iovec *iov, int count, off_t o, int positioned) {
    REAL(writev); REAL(pwritev);
    const char *path = Active() ? FdPath(fd) : NULL;
    int act = path ? Count(K_WRITE, path) : A_NONE;
    if (act == A_ERRNO) { errno = g_errno; return -1; }
    int full = fd;
    if (path && act == A_NONE && fd >= 0 &&
        __atomic_compare_exchange_n(&g_fullFd, &full, -1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        errno = g_errno;
        return -1;
    }
    struct iovec part[64];
    if (act == A_SHORT && count > 0) {
        size_t total = 0;
        for (int i = 0; i < count; ++i) total += iov[i].iov_len;
        size_t keep = total > 1 ? total / 2 : total;
        int used = 0;
        for (int i = 0; i < count && keep > 0 && used < 64; ++i, ++used) {
            part[used] = iov[i];
            if (part[used].iov_len > keep) part[used].iov_len = keep;
            keep -= part[used].iov_len;
        }
        iov = part;
        count = used;
        __atomic_store_n(&g_fullFd, fd, __ATOMIC_SEQ_CST);
    }
    if (path) Trace(WriteWord(fd), path, NULL);
    int cut = path ? CutHold() : 0;
    ssize_t r = positioned ? real_pwritev(fd, iov, count, o) : real_writev(fd, iov, count);
    int e = errno;
    if (path && r >= 0) DurableWrite(fd, path, WriteWord(fd)[5] == '-', 0);
    CutRelease(cut);
    KillAfter(act); errno = e;
    return r;
}
ssize_t writev(int fd, const struct iovec *v, int c) { return VectorCommon(fd, v, c, 0, 0); }
ssize_t pwritev(int fd, const struct iovec *v, int c, off_t o) { return VectorCommon(fd, v, c, o, 1); }
ssize_t pwritev64(int fd, const struct iovec *v, int c, off_t o) { return VectorCommon(fd, v, c, o, 1); }
ssize_t pwrite(int fd, const void *b, size_t n, off_t o) { return WriteCommon(fd, b, n, o, 1); }
ssize_t pwrite64(int fd, const void *b, size_t n, off_t o) { return WriteCommon(fd, b, n, o, 1); }

static int SyncCommon(int fd, int data) {
    REAL(fsync); REAL(fdatasync);
    const char *path_ = Active() ? FdPath(fd) : NULL;
    int act_ = path_ ? Count(K_FSYNC, path_) : A_NONE;
    /* the failed flush stands in the trace: what the product did with that file afterwards is judged */
    if (act_ == A_ERRNO || act_ == A_SHORT) Trace("fsync-failed", path_, NULL);
    FAIL_IF(act_, -1);
    int cut = path_ ? CutHold() : 0;
    int r = data ? real_fdatasync(fd) : real_fsync(fd);
    int e = errno;
    if (path_ && r == 0) Trace("fsync", path_, NULL);
    if (path_ && r == 0) DurableSync(fd, path_);
    CutRelease(cut);
    KillAfter(act_); errno = e;
    return r;
}
int fsync(int fd) { return SyncCommon(fd, 0); }
int fdatasync(int fd) { return SyncCommon(fd, 1); }

static int Writable(int fd) { int fl = fcntl(fd, F_GETFL); return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY; }

int fflush(FILE *f) {
    REAL(fflush);
    if (f == NULL || !Active()) return real_fflush(f);
    FD_FRAME(K_WRITE, fileno(f), EOF);
    if (path_ && Writable(fileno(f))) Trace("write", path_, NULL);
    int cut = path_ ? CutHold() : 0;
    int r = real_fflush(f);
    int e = errno;
    if (path_ && Writable(fileno(f))) DurableWrite(fileno(f), path_, 0, 0);
    CutRelease(cut);
    KillAfter(act_); errno = e;
    return r;
}

int flock(int fd, int op) {
    REAL(flock);
    if (op & LOCK_UN) return real_flock(fd, op); /* a release never waits: it sees no signal, no error */
    FD_FRAME(K_FLOCK, fd, -1);
    int r = real_flock(fd, op);
    int e = errno; KillAfter(act_); errno = e;
    return r;
}

/* A close that fails still frees the descriptor (and a stream's buffer): the failing acts close
 * for real and then report the error, so that a retried close meets EBADF as it would. */
int close(int fd) {
    REAL(close);
    const char *path_ = Active() ? FdPath(fd) : NULL;
    int act_ = path_ ? Count(K_CLOSE, path_) : A_NONE;
    Forget(fd);
    int r = real_close(fd);
    if (act_ == A_ERRNO || act_ == A_SHORT) { errno = g_errno; return -1; }
    int e = errno; KillAfter(act_); errno = e;
    return r;
}

int fclose(FILE *f) {
    REAL(fclose); REAL(fflush);
    if (f == NULL || !Active()) return real_fclose(f);
    int fd = fileno(f);
    const char *path_ = FdPath(fd);
    int act_ = path_ ? Count(K_CLOSE, path_) : A_NONE;
    if (path_ && Writable(fd)) Trace("write", path_, NULL);
    int cut = path_ && Writable(fd) ? CutHold() : 0;
    if (path_ && Writable(fd)) {
        DurableWrite(fd, path_, 0, 0);
        __atomic_store_n(&g_uncut, 1, __ATOMIC_SEQ_CST);
    }
    Forget(fd);
    t_inside = 1;
    int r = real_fclose(f);
    t_inside = 0;
    CutRelease(cut);
    if (act_ == A_ERRNO || act_ == A_SHORT) { errno = g_errno; return EOF; }
    int e = errno; KillAfter(act_); errno = e;
    return r;
}

static int PathCall(int kind, int dirfd, const char *path, int *act, char abs[PATH_MAX]) {
    *act = A_NONE;
    abs[0] = '\0';
    if (!Active()) return 0;
    Absolute(dirfd, path, abs);
    if (!Watched(abs)) return 0;
    *act = Count(kind, abs);
    return 1;
}

static int RenameCommon(int od, const char *o, int nd, const char *n, unsigned flags) {
    REAL(renameat2);
    int act = A_NONE;
    char ao[PATH_MAX], an[PATH_MAX];
    int watched = 0;
    if (Active()) {
        Absolute(od, o, ao);
        Absolute(nd, n, an);
        watched = Watched(ao) || Watched(an);
        if (watched) { Site("rename"); act = Count(K_RENAME, an); }
    }
    FAIL_IF(act, -1);
    int cut = watched ? CutHold() : 0;
    int r = real_renameat2(od, o, nd, n, flags);
    int e = errno;
    if (watched && r == 0) {
        Trace("rename", ao, an);
        if (flags & RENAME_EXCHANGE) DurableName("exchange", ao, an, ao, an);
        else DurableName("rename", ao, an, an, NULL);
        FollowRename(ao, an, (flags & RENAME_EXCHANGE) != 0);
    }
    CutRelease(cut);
    KillAfter(act); errno = e;
    return r;
}
int rename(const char *o, const char *n) { return RenameCommon(AT_FDCWD, o, AT_FDCWD, n, 0); }
int renameat(int od, const char *o, int nd, const char *n) { return RenameCommon(od, o, nd, n, 0); }
int renameat2(int od, const char *o, int nd, const char *n, unsigned f) { return RenameCommon(od, o, nd, n, f); }

/* A second name for a file: counted under the new name, which is the name it creates. */
static int LinkCommon(int od, const char *o, int nd, const char *n, int flags) {
    REAL(linkat);
    int act = A_NONE;
    char ao[PATH_MAX], an[PATH_MAX];
    int watched = 0;
    if (Active()) {
        Absolute(od, o, ao);
        Absolute(nd, n, an);
        watched = Watched(ao) || Watched(an);
        if (watched) { Site("link"); act = Count(K_LINK, an); }
    }
    FAIL_IF(act, -1);
    int cut = watched ? CutHold() : 0;
    int r = real_linkat(od, o, nd, n, flags);
    int e = errno;
    if (watched && r == 0) DurableName("link", ao, an, an, NULL);
    CutRelease(cut);
    KillAfter(act); errno = e;
    return r;
}
int link(const char *o, const char *n) { return LinkCommon(AT_FDCWD, o, AT_FDCWD, n, 0); }
int linkat(int od, const char *o, int nd, const char *n, int f) { return LinkCommon(od, o, nd, n, f); }

/* A removal or a new folder is traced once done ("unlink PATH", "mkdir PATH"): a power cut keeps
 * a name's removal only once its folder is flushed after it. */
#define PATH_WRAP(kind, call, dirfd, path, ...)                 \
    int act; char abs_[PATH_MAX];                               \
    int watched_ = PathCall(kind, dirfd, path, &act, abs_);     \
    if (watched_ && (kind == K_UNLINK || kind == K_MKDIR)) Site(kKinds[kind]); \
    FAIL_IF(act, -1);                                           \
    int cut_ = watched_ && (kind == K_UNLINK || kind == K_MKDIR) ? CutHold() : 0; \
    int r = call(__VA_ARGS__);                                  \
    int e = errno;                                              \
    if (watched_ && r == 0 && (kind == K_UNLINK || kind == K_MKDIR)) Trace(kKinds[kind], abs_, NULL); \
    if (watched_ && r == 0 && kind == K_UNLINK) DurableName("unlink", abs_, NULL, NULL, NULL); \
    if (watched_ && r == 0 && kind == K_MKDIR) DurableName("mkdir", abs_, NULL, abs_, NULL); \
    CutRelease(cut_);                                           \
    KillAfter(act); errno = e;                                  \
    return r

int unlink(const char *p) { REAL(unlink); PATH_WRAP(K_UNLINK, real_unlink, AT_FDCWD, p, p); }
int unlinkat(int d, const char *p, int f) { REAL(unlinkat); PATH_WRAP(K_UNLINK, real_unlinkat, d, p, d, p, f); }
int remove(const char *p) { REAL(remove); PATH_WRAP(K_UNLINK, real_remove, AT_FDCWD, p, p); }
int rmdir(const char *p) { REAL(rmdir); PATH_WRAP(K_UNLINK, real_rmdir, AT_FDCWD, p, p); }
int mkdir(const char *p, mode_t m) { REAL(mkdir); PATH_WRAP(K_MKDIR, real_mkdir, AT_FDCWD, p, p, m); }
int mkdirat(int d, const char *p, mode_t m) { REAL(mkdirat); PATH_WRAP(K_MKDIR, real_mkdirat, d, p, d, p, m); }
int stat(const char *p, struct stat *s) { REAL(stat); PATH_WRAP(K_STAT, real_stat, AT_FDCWD, p, p, s); }
int lstat(const char *p, struct stat *s) { REAL(lstat); PATH_WRAP(K_STAT, real_lstat, AT_FDCWD, p, p, s); }
/* fstatat and statx with AT_EMPTY_PATH and "" look at the descriptor itself: an fstat */
static int EmptyPath(const char *p, int f) { return p != NULL && p[0] == '\0' && (f & AT_EMPTY_PATH); }
int fstatat(int d, const char *p, struct stat *s, int f) {
    REAL(fstatat);
    if (EmptyPath(p, f)) { FD_FRAME(K_FSTAT, d, -1); int r = real_fstatat(d, p, s, f); int e = errno; KillAfter(act_); errno = e; return r; }
    PATH_WRAP(K_STAT, real_fstatat, d, p, d, p, s, f);
}
int stat64(const char *p, struct stat64 *s) { REAL(stat64); PATH_WRAP(K_STAT, real_stat64, AT_FDCWD, p, p, s); }
int lstat64(const char *p, struct stat64 *s) { REAL(lstat64); PATH_WRAP(K_STAT, real_lstat64, AT_FDCWD, p, p, s); }
int fstatat64(int d, const char *p, struct stat64 *s, int f) {
    REAL(fstatat64);
    if (EmptyPath(p, f)) { FD_FRAME(K_FSTAT, d, -1); int r = real_fstatat64(d, p, s, f); int e = errno; KillAfter(act_); errno = e; return r; }
    PATH_WRAP(K_STAT, real_fstatat64, d, p, d, p, s, f);
}
int statx(int d, const char *p, int f, unsigned int m, struct statx *s) {
    REAL(statx);
    if (EmptyPath(p, f)) { FD_FRAME(K_FSTAT, d, -1); int r = real_statx(d, p, f, m, s); int e = errno; KillAfter(act_); errno = e; return r; }
    PATH_WRAP(K_STAT, real_statx, d, p, d, p, f, m, s);
}

/* Calls on a descriptor: its look (fstat), its length (ftruncate), its offset (lseek) */
#define FD_WRAP(kind, call, fd, ret, ...)                                   \
    FD_FRAME(kind, fd, ret);                                                \
    __typeof__(call(__VA_ARGS__)) r = call(__VA_ARGS__);                    \
    int e = errno; KillAfter(act_); errno = e;                              \
    return r
int fstat(int fd, struct stat *s) { REAL(fstat); FD_WRAP(K_FSTAT, real_fstat, fd, -1, fd, s); }
int fstat64(int fd, struct stat64 *s) { REAL(fstat64); FD_WRAP(K_FSTAT, real_fstat64, fd, -1, fd, s); }
static int TruncateCommon(int fd, off_t length) {
    REAL(ftruncate);
    FD_FRAME(K_TRUNCATE, fd, -1);
    if (path_) Trace("write", path_, NULL); /* a new length is a change of the file's bytes */
    int cut = path_ ? CutHold() : 0;
    int r = real_ftruncate(fd, length);
    int e = errno;
    if (path_ && r == 0) DurableWrite(fd, path_, 0, 1);
    CutRelease(cut);
    KillAfter(act_); errno = e;
    return r;
}
int ftruncate(int fd, off_t length) { return TruncateCommon(fd, length); }
int ftruncate64(int fd, off_t length) { return TruncateCommon(fd, length); }
int truncate(const char *p, off_t length) {
    REAL(truncate);
    int act; char abs[PATH_MAX]; int watched = PathCall(K_TRUNCATE, AT_FDCWD, p, &act, abs);
    FAIL_IF(act, -1);
    if (watched) Trace("write", abs, NULL);
    int cut = watched ? CutHold() : 0;
    int r = real_truncate(p, length);
    int e = errno;
    if (watched && r == 0) DurableName("write", abs, NULL, abs, NULL);
    if (watched && r == 0) DurableName("trunc", abs, NULL, abs, NULL); /* as ftruncate's: may be kept without later bytes */
    CutRelease(cut);
    KillAfter(act); errno = e;
    return r;
}
off_t lseek(int fd, off_t o, int w) { REAL(lseek); FD_WRAP(K_SEEK, real_lseek, fd, (off_t)-1, fd, o, w); }
off_t lseek64(int fd, off_t o, int w) { return lseek(fd, o, w); }

/* Existence checks: a failing one must never be taken for an absent file */
int access(const char *p, int m) { REAL(access); PATH_WRAP(K_ACCESS, real_access, AT_FDCWD, p, p, m); }
int eaccess(const char *p, int m) { REAL(eaccess); PATH_WRAP(K_ACCESS, real_eaccess, AT_FDCWD, p, p, m); }
int euidaccess(const char *p, int m) { REAL(euidaccess); PATH_WRAP(K_ACCESS, real_euidaccess, AT_FDCWD, p, p, m); }
int faccessat(int d, const char *p, int m, int f) { REAL(faccessat); PATH_WRAP(K_ACCESS, real_faccessat, d, p, d, p, m, f); }
/* A file's permissions: the chmod kind */
int chmod(const char *p, mode_t m) { REAL(chmod); PATH_WRAP(K_CHMOD, real_chmod, AT_FDCWD, p, p, m); }
int fchmodat(int d, const char *p, mode_t m, int f) { REAL(fchmodat); PATH_WRAP(K_CHMOD, real_fchmodat, d, p, d, p, m, f); }
int fchmod(int fd, mode_t m) { REAL(fchmod); FD_WRAP(K_CHMOD, real_fchmod, fd, -1, fd, m); }
/* A file's times, which a mark may carry (the failed import mark's date): the chmod kind too */
int futimens(int fd, const struct timespec t[2]) { REAL(futimens); FD_WRAP(K_CHMOD, real_futimens, fd, -1, fd, t); }

/* Reads into several buffers: the read kind */
ssize_t readv(int fd, const struct iovec *v, int c) { REAL(readv); FD_WRAP(K_READ, real_readv, fd, -1, fd, v, c); }
ssize_t preadv(int fd, const struct iovec *v, int c, off_t o) { REAL(preadv); FD_WRAP(K_READ, real_preadv, fd, -1, fd, v, c, o); }

/* Directory streams: the DIR's descriptor carries the path (fdopendir keeps the one it was given) */
/* opendir and fdopendir look at the descriptor (an fstat inside the C library) before they
 * answer: that call is counted as an fstat, and when the act hits it the stream is not made. */
DIR *opendir(const char *p) {
    REAL(opendir);
    int act = A_NONE, look = A_NONE;
    char abs[PATH_MAX];
    int watched = 0;
    if (Active()) { Absolute(AT_FDCWD, p, abs); watched = Watched(abs); if (watched) act = Count(K_READDIR, abs); }
    FAIL_IF(act, NULL);
    if (watched) look = Count(K_FSTAT, abs);
    FAIL_IF(look, NULL);
    DIR *d = real_opendir(p);
    int e = errno;
    if (d && watched) Remember(dirfd(d), abs);
    KillAfter(act); KillAfter(look); errno = e;
    return d;
}
DIR *fdopendir(int fd) {
    REAL(fdopendir);
    FD_FRAME(K_READDIR, fd, NULL);
    int look = path_ ? Count(K_FSTAT, path_) : A_NONE;
    FAIL_IF(look, NULL);
    DIR *d = real_fdopendir(fd);
    int e = errno; KillAfter(act_); KillAfter(look); errno = e;
    return d;
}
struct dirent *readdir(DIR *d) {
    REAL(readdir);
    FD_FRAME(K_READDIR, dirfd(d), NULL); /* NULL with errno set: an error mid-listing */
    struct dirent *r = real_readdir(d);
    int e = errno; KillAfter(act_); errno = e;
    return r;
}
struct dirent64 *readdir64(DIR *d) {
    REAL(readdir64);
    FD_FRAME(K_READDIR, dirfd(d), NULL);
    struct dirent64 *r = real_readdir64(d);
    int e = errno; KillAfter(act_); errno = e;
    return r;
}
/* A folder's entries read straight from its descriptor: the readdir kind */
ssize_t getdents64(int fd, void *b, size_t n) { REAL(getdents64); FD_WRAP(K_READDIR, real_getdents64, fd, -1, fd, b, n); }
/* closedir closes the stream's descriptor: a close, freed whatever the act (as close above) */
int closedir(DIR *d) {
    REAL(closedir);
    const char *path_ = Active() ? FdPath(dirfd(d)) : NULL;
    int act_ = path_ ? Count(K_CLOSE, path_) : A_NONE;
    if (path_) Forget(dirfd(d));
    int r = real_closedir(d);
    if (act_ == A_ERRNO || act_ == A_SHORT) { errno = g_errno; return -1; }
    int e = errno; KillAfter(act_); errno = e;
    return r;
}

/* A process that ends through _exit (after fork, or to skip its clean-up) still reports its counts. */
void _exit(int status) {
    REAL(_exit);
    WriteCounts();
    real__exit(status);
    __builtin_unreachable();
}
void _Exit(int status) { _exit(status); }

/* Copies of a watched descriptor are watched too (a listing often reads from a copy). */
static void CopyPath(int from, int to) {
    const char *path = FdPath(from);
    if (to >= 0 && path != NULL) Remember(to, path);
    else if (to >= 0) Forget(to);
}
static int FcntlCommon(int fd, int cmd, void *arg, int (*real)(int, int, ...)) {
    int r = real(fd, cmd, arg);
    if (g_on && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && r >= 0) CopyPath(fd, r);
    return r;
}
int fcntl(int fd, int cmd, ...) {
    REAL(fcntl);
    va_list ap; va_start(ap, cmd); void *arg = va_arg(ap, void *); va_end(ap);
    return FcntlCommon(fd, cmd, arg, real_fcntl);
}
int fcntl64(int fd, int cmd, ...) {
    static int (*real)(int, int, ...);
    if (!real) real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl64");
    va_list ap; va_start(ap, cmd); void *arg = va_arg(ap, void *); va_end(ap);
    return FcntlCommon(fd, cmd, arg, real);
}
int dup(int fd) { REAL(dup); int r = real_dup(fd); if (g_on && r >= 0) CopyPath(fd, r); return r; }
int dup2(int fd, int to) { REAL(dup2); int r = real_dup2(fd, to); if (g_on && r >= 0 && r != fd) CopyPath(fd, r); return r; }
int dup3(int fd, int to, int fl) { REAL(dup3); int r = real_dup3(fd, to, fl); if (g_on && r >= 0) CopyPath(fd, r); return r; }

/*
 * sandbox_nest TESTBED_DIR [--writable DIR]... CMD [ARG...]
 *
 * The inner level of testbed/sandbox: runs CMD in a sandbox nested inside an outer one. The outer
 * sandbox (the shell script) has already made the host read-only, put a private tmpfs on /tmp and
 * /dev/shm and the /usr/bin overlay in place; a nested level keeps all of that and only adds its
 * own private mount and PID namespaces with:
 *   - fresh, empty tmpfs on the product paths and on the test-bed state directory;
 *   - its own /proc, with /proc/sys and /proc/sysrq-trigger read-only;
 *   - the Rivelink daemon program and the NetBackup command stand-ins, as the outer level has them.
 * Each DIR given with --writable must already be writable (a nested level cannot widen the view).
 * Every test case runs through here, so it is a small program instead of a script that starts a
 * dozen processes per case.
 *
 * The first process of the PID namespace waits for CMD and exits with its status (128 + signal
 * number when CMD was killed); when it ends, every process left in the namespace ends with it. It
 * carries none of CMD's arguments in its command line, so process listings inside the sandbox find
 * CMD only in CMD's own process. The process outside the namespaces passes the status on and takes
 * the namespace down with it when it is killed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static const char *const kProductDirs[] = {"/opt/Velmora", "/Velmora", "/usr/openv", "/opt/plenwick"};
static const char kStateDir[] = "/run/velmora-testbed";
static const char kDaemonDir[] = "/opt/plenwick/rivelink/bin";
static const char kDaemonProgram[] = "/opt/plenwick/rivelink/bin/tarnd";
static const char kAdminCommandDir[] = "/usr/openv/netbackup/bin/admincmd";
static const char *const kAdminCommands[] = {"nbdevquery", "nbdevconfig", "bpimport", "bpimage"};
/* Built by the outermost level: the stand-in client and the folder of stand-ins it serves. */
static const char kStandinClient[] = "/run/velmora-sandbox-tools/standin";
static const char kStandinBin[] = "/run/velmora-sandbox-tools/bin";

static void refuse(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("sandbox: refusing to run: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(2);
}

static void make_dirs(const char *path) {
  char buffer[4096];
  if (snprintf(buffer, sizeof buffer, "%s", path) >= (int)sizeof buffer) refuse("path too long: %s", path);
  for (char *p = buffer + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(buffer, 0755) != 0 && errno != EEXIST) refuse("cannot create %s: %s", buffer, strerror(errno));
    *p = '/';
  }
  if (mkdir(buffer, 0755) != 0 && errno != EEXIST) refuse("cannot create %s: %s", buffer, strerror(errno));
}

/* PATH read-only in this namespace; a kernel without it has nothing to protect. */
static void read_only_bind(const char *path) {
  if (access(path, F_OK) != 0) return;
  if (mount(path, path, NULL, MS_BIND, NULL) != 0 ||
      mount(NULL, path, NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL) != 0) {
    refuse("cannot make %s read-only: %s", path, strerror(errno));
  }
}

/* A copy of sleep(1) under the daemon's own name: its process name, its executable
 * (/proc/PID/exe) and its command line are those of the daemon. */
static void install_daemon_program(void) {
  make_dirs(kDaemonDir);
  int in = open("/usr/bin/sleep", O_RDONLY | O_CLOEXEC);
  int out = open(kDaemonProgram, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (in < 0 || out < 0) refuse("cannot copy /usr/bin/sleep to %s: %s", kDaemonProgram, strerror(errno));
  char buffer[65536];
  ssize_t n;
  while ((n = read(in, buffer, sizeof buffer)) > 0) {
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, (size_t)(n - done));
      if (w < 0) refuse("cannot write %s: %s", kDaemonProgram, strerror(errno));
      done += w;
    }
  }
  if (n < 0 || close(out) != 0) refuse("cannot copy /usr/bin/sleep to %s: %s", kDaemonProgram, strerror(errno));
  close(in);
}

/* The NetBackup commands all start through the read-only stand-in client, which hands bpimport's
 * runs to no server (a process of its own, see standin_client.c). */
static void install_admin_commands(void) {
  make_dirs(kAdminCommandDir);
  for (size_t i = 0; i < sizeof kAdminCommands / sizeof *kAdminCommands; ++i) {
    char link_path[4096];
    snprintf(link_path, sizeof link_path, "%s/%s", kAdminCommandDir, kAdminCommands[i]);
    if (symlink(kStandinClient, link_path) != 0) refuse("cannot link %s: %s", link_path, strerror(errno));
  }
}

static void set_environment(const char *testbed) {
  setenv("VELMORA_SANDBOX", "1", 1);
  setenv("VELMORA_TESTBED_STATE", kStateDir, 1);
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  char bin[4096];
  snprintf(bin, sizeof bin, "%s/bin", testbed);
  const char *path = getenv("PATH");
  if (path == NULL) path = "/usr/local/bin:/usr/bin:/bin";
  size_t bin_length = strlen(bin);
  for (const char *p = path; *p;) {
    const char *end = strchr(p, ':');
    size_t length = end ? (size_t)(end - p) : strlen(p);
    if (length == bin_length && strncmp(p, bin, length) == 0) return;
    if (!end) break;
    p = end + 1;
  }
  char *joined = malloc(sizeof kStandinBin + bin_length + 1 + strlen(path) + 1);
  if (!joined) refuse("out of memory");
  sprintf(joined, "%s:%s:%s", kStandinBin, bin, path);
  setenv("PATH", joined, 1);
  free(joined);
}

/* The namespace's first process: its command line becomes "velmora-sandbox-init" only. */
static void hide_arguments(int argc, char **argv) {
  char *start = argv[0];
  char *end = argv[argc - 1] + strlen(argv[argc - 1]);
  memset(start, 0, (size_t)(end - start));
  strncpy(start, "velmora-sandbox-init", (size_t)(end - start));
  prctl(PR_SET_NAME, "velmora-sandbox");
}

static int status_as_exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

/* PID 1 of the new namespace: starts CMD, reaps every process that ends in the namespace, and
 * exits with CMD's status once CMD has ended. */
static int run_as_init(int argc, char **argv, char **command) {
  pid_t child = fork();
  if (child < 0) refuse("fork failed: %s", strerror(errno));
  if (child == 0) {
    execvp(command[0], command);
    fprintf(stderr, "sandbox: %s: %s\n", command[0], strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
  }
  hide_arguments(argc, argv);
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid == child) return status_as_exit_code(status);
    if (pid < 0 && errno != EINTR) return 1;
  }
}

static void set_up_mounts(void) {
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) refuse("cannot make the mounts private: %s", strerror(errno));
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0) refuse("cannot mount /proc: %s", strerror(errno));
  for (size_t i = 0; i < sizeof kProductDirs / sizeof *kProductDirs; ++i) {
    if (mount("velmora-sandbox", kProductDirs[i], "tmpfs", 0, "mode=0755") != 0) {
      refuse("cannot mount a tmpfs on %s: %s", kProductDirs[i], strerror(errno));
    }
  }
  if (mount("velmora-sandbox", kStateDir, "tmpfs", 0, "mode=0755") != 0) refuse("cannot mount a tmpfs on %s: %s", kStateDir, strerror(errno));
  read_only_bind("/proc/sys");
  read_only_bind("/proc/sysrq-trigger");
  install_daemon_program();
  install_admin_commands();
  if (access("/usr/bin/rivelink", X_OK) != 0) refuse("/usr/bin/rivelink is missing in the enclosing sandbox");
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fputs("usage: sandbox_nest TESTBED_DIR [--writable DIR]... CMD [ARG...]\n", stderr);
    return 2;
  }
  const char *testbed = argv[1];
  int first = 2;
  while (first < argc && strcmp(argv[first], "--writable") == 0) {
    if (first + 1 >= argc) refuse("--writable needs a folder");
    const char *dir = argv[first + 1];
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) refuse("--writable %s: no such folder", dir);
    if (access(dir, W_OK) != 0) refuse("%s is read-only in the enclosing sandbox (give --writable to the outermost one)", dir);
    first += 2;
  }
  if (first < argc && strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    fputs("usage: testbed/sandbox [--writable DIR]... CMD [ARG...]\n", stderr);
    return 2;
  }
  char start_dir[4096];
  if (!getcwd(start_dir, sizeof start_dir)) refuse("cannot read the working directory: %s", strerror(errno));

  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) refuse("cannot create private mount and PID namespaces: %s", strerror(errno));
  /* The parent holds the write end of this pipe for as long as it lives: the child sees it
   * closed when the parent died before the child asked to die with it. */
  int parent_alive[2];
  if (pipe2(parent_alive, O_CLOEXEC) != 0) refuse("pipe failed: %s", strerror(errno));
  pid_t init = fork();
  if (init < 0) refuse("fork failed: %s", strerror(errno));
  if (init == 0) {
    /* When the process outside is killed, the namespace ends with it. */
    close(parent_alive[1]);
    char byte;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || fcntl(parent_alive[0], F_SETFL, O_NONBLOCK) != 0 ||
        read(parent_alive[0], &byte, 1) != -1 || errno != EAGAIN) {
      _exit(1);
    }
    close(parent_alive[0]);
    set_up_mounts();
    set_environment(testbed);
    if (chdir(start_dir) != 0) refuse("the working directory %s is not visible in the sandbox", start_dir);
    _exit(run_as_init(argc, argv, argv + first));
  }
  close(parent_alive[0]);
  int status;
  while (waitpid(init, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return status_as_exit_code(status);
}

/*
 * The quick start of the Python stand-in commands inside testbed/sandbox.
 *
 * The sandbox puts this program on the paths of the stand-ins that the plug-in runs many times per
 * test (mount and umount first on PATH, and the NetBackup commands in their folder); its name
 * (argv[0]) says which one. bpimport becomes its script's own process (see below). Starting a Python interpreter
 * costs about a tenth of a second, so instead of running the stand-in's script itself it hands
 * the run to the stand-in server of this mount namespace (lib/standin_server.py, started on
 * first use, reached through an abstract socket): the server forks a process that already has
 * the interpreter loaded, which takes over this process's standard input, output and error,
 * working directory, umask, environment and arguments, runs the script, and whose exit status
 * (or signal) becomes this program's. When this program ends first (killed, e.g. at a command's
 * time limit), the server kills that process.
 *
 * When no server can be reached or started, the script runs here directly, as before: the
 * outcome is the same, only slower.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef VELMORA_TESTBED_DIR
#error "VELMORA_TESTBED_DIR must name the folder of the test bed"
#endif

extern char **environ;

static const char kPython[] = "/usr/bin/python3";
static const struct {
  const char *name;
  const char *script;
} kStandins[] = {
    {"mount", "bin/mount"},
    {"umount", "bin/umount"},
    {"nbdevquery", "netbackup/nbdevquery"},
    {"nbdevconfig", "netbackup/nbdevconfig"},
    {"bpimport", "netbackup/bpimport"},
    {"bpimage", "netbackup/bpimage"},
};

static void run_directly(const char *script, int argc, char **argv) {
  char **args = calloc((size_t)argc + 2, sizeof *args);
  if (!args) _exit(127);
  args[0] = (char *)kPython;
  args[1] = (char *)script;
  for (int i = 1; i < argc; ++i) args[i + 1] = argv[i];
  execv(kPython, args);
  fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], kPython, strerror(errno));
  _exit(127);
}

/* The server's address: an abstract socket (no file that could keep a file system busy or be
 * left behind), one per mount namespace, since the server runs stand-ins in its own namespace,
 * which must be the caller's. */
static int server_address(struct sockaddr_un *address, socklen_t *length) {
  char namespace[64];
  ssize_t n = readlink("/proc/self/ns/mnt", namespace, sizeof namespace - 1);
  if (n <= 0) return -1;
  namespace[n] = '\0';
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  int written = snprintf(address->sun_path + 1, sizeof address->sun_path - 1, "velmora-standin-%s", namespace);
  if (written < 0 || written >= (int)sizeof address->sun_path - 1) return -1;
  *length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)written);
  return 0;
}

static int connect_to(const struct sockaddr_un *address, socklen_t length) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (const struct sockaddr *)address, length) == 0) return fd;
  close(fd);
  return -1;
}

/* Starts a server and waits until it listens or has given up (it closes its end of the pipe
 * then; it gives up when another caller's server took the address first). */
static void start_server(void) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  if (pid == 0) {
    /* Nothing of the caller's: not its output pipes, its process group or its folder. */
    setsid();
    if (chdir("/") != 0) _exit(1);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) _exit(1);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    dup2(ready[1], 3);
    for (int fd = 4; fd < 1024; ++fd) close(fd);
    /* Forked again so that the server is nobody's child but the namespace's first process. */
    if (fork() != 0) _exit(0);
    execl(kPython, "python3", "-I", "-S", VELMORA_TESTBED_DIR "/lib/standin_server.py", "3", (char *)NULL);
    _exit(127);
  }
  close(ready[1]);
  int status;
  (void)waitpid(pid, &status, 0);
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
}

/* A connection to the server of this mount namespace, started when there is none; -1 when none
 * can be had. */
static int server_connection(void) {
  struct sockaddr_un address;
  socklen_t length;
  if (server_address(&address, &length) != 0) return -1;
  int fd = connect_to(&address, length);
  if (fd >= 0) return fd;
  start_server();
  /* A server that another caller started may be a moment away from listening. */
  for (int attempt = 0; attempt < 50; ++attempt) {
    fd = connect_to(&address, length);
    if (fd >= 0 || errno != ECONNREFUSED) return fd;
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return -1;
}

/* Appends the text with its terminating NUL. */
static int append(char **buffer, size_t *length, size_t *capacity, const char *text) {
  size_t n = strlen(text) + 1;
  if (*length + n > *capacity) {
    size_t grown = (*capacity + n) * 2;
    char *bigger = realloc(*buffer, grown);
    if (!bigger) return -1;
    *buffer = bigger;
    *capacity = grown;
  }
  memcpy(*buffer + *length, text, n);
  *length += n;
  return 0;
}

/* The request: script, umask, argument count, arguments, environment; fields end in NUL. The
 * message carries standard input, output and error and the working directory. */
static int send_request(int fd, const char *script, int argc, char **argv) {
  char *body = NULL;
  size_t length = 0, capacity = 0;
  char number[32];
  mode_t mask = umask(0);
  umask(mask);
  int failed = append(&body, &length, &capacity, script);
  snprintf(number, sizeof number, "%o", (unsigned)mask);
  failed |= append(&body, &length, &capacity, number);
  snprintf(number, sizeof number, "%d", argc);
  failed |= append(&body, &length, &capacity, number);
  for (int i = 0; i < argc; ++i) failed |= append(&body, &length, &capacity, argv[i]);
  for (char **e = environ; *e; ++e) failed |= append(&body, &length, &capacity, *e);
  if (failed) {
    free(body);
    return -1;
  }
  int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cwd < 0) {
    free(body);
    return -1;
  }
  uint32_t size = (uint32_t)length;
  struct iovec parts[2] = {{&size, sizeof size}, {body, length}};
  int fds[4] = {0, 1, 2, cwd};
  union {
    char space[CMSG_SPACE(sizeof fds)];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr message = {.msg_iov = parts, .msg_iovlen = 2, .msg_control = control.space,
                           .msg_controllen = sizeof control.space};
  struct cmsghdr *header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(header), fds, sizeof fds);
  ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  size_t total = sizeof size + length;
  int result = 0;
  if (sent < 0) {
    result = -1;
  } else if ((size_t)sent < total) {
    /* The rest of a large environment, without the descriptors. */
    size_t done = (size_t)sent;
    while (done < total) {
      const char *from = done < sizeof size ? (const char *)&size + done : body + (done - sizeof size);
      size_t left = done < sizeof size ? sizeof size - done : total - done;
      ssize_t n = send(fd, from, left, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = -1;
        break;
      }
      done += (size_t)n;
    }
  }
  close(cwd);
  free(body);
  return result;
}

int main(int argc, char **argv) {
  const char *name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
  const char *relative = NULL;
  for (size_t i = 0; i < sizeof kStandins / sizeof *kStandins; ++i) {
    if (strcmp(name, kStandins[i].name) == 0) relative = kStandins[i].script;
  }
  if (!relative) {
    fprintf(stderr, "standin: %s is no stand-in command\n", name);
    return 127;
  }
  char script[4096];
  snprintf(script, sizeof script, "%s/%s", VELMORA_TESTBED_DIR, relative);

  /* bpimport runs as a process of its own, as the real command does: the plug-in looks for a
   * running import of a pool in the process list, where a run handed to the server would show
   * only as a fork of the server, and would outlive a killed caller until the server saw it gone. */
  if (strcmp(name, "bpimport") == 0) run_directly(script, argc, argv);
  /* A caller that closed a standard stream gets the script's own handling of that. */
  for (int stream = 0; stream <= 2; ++stream) {
    if (fcntl(stream, F_GETFD) < 0) run_directly(script, argc, argv);
  }
  int fd = server_connection();
  if (fd < 0 || send_request(fd, script, argc, argv) != 0) run_directly(script, argc, argv);
  /* The server answers with the wait status of the run, as text. */
  char answer[32];
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd, answer + got, sizeof answer - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
    if (got == sizeof answer - 1) break;
  }
  answer[got] = '\0';
  if (strcmp(answer, "run-it-yourself") == 0) run_directly(script, argc, argv);
  if (got == 0) {
    fprintf(stderr, "%s: the stand-in server ended during the run\n", name);
    return 127;
  }
  int status = atoi(answer);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

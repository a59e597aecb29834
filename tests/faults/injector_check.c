/* Checks of the fault injector itself: a kind it does not see makes a road look safe. Runs
 * itself under the injector (LD_PRELOAD, given as argv[1]) once per check, each in a fresh
 * folder of its own below /tmp, and exits non-zero when one fails. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

/* The opens of the check "changes" that the calls list must mark as changes (bit N: open N) */
#define CHANGING_OPENS ((1u << 1) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 8) | (1u << 9))

static int OpenNew(const char *dir) {
    char path[512];
    snprintf(path, sizeof path, "%s/data", dir);
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

/* The checks, run under the injector: 0 when the injector behaved. */
static int Child(const char *check, const char *dir) {
    int fd = OpenNew(dir);
    if (fd < 0) return 10;
    struct iovec v[2] = {{"abcde", 5}, {"fghij", 5}};
    if (strcmp(check, "count") == 0) /* a gathered write is a write (libstdc++ streams use it) */
        return writev(fd, v, 2) == 10 && close(fd) == 0 ? 0 : 11;
    if (strcmp(check, "short") == 0) { /* part of the bytes, then a full disk */
        if (writev(fd, v, 2) != 5) return 12;
        return writev(fd, v, 2) == -1 && errno == ENOSPC ? 0 : 13;
    }
    if (strcmp(check, "close") == 0) { /* a failed close still frees the descriptor */
        if (close(fd) != -1 || errno != EIO) return 14;
        return fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 0 : 15;
    }
    if (strcmp(check, "exact") == 0) { /* "=PATH" counts the calls on that path, not on a longer one */
        char longer[600], same[600];
        snprintf(longer, sizeof longer, "%s/data.longer", dir);
        snprintf(same, sizeof same, "%s/data", dir);
        int other = open(longer, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (other < 0) return 18;
        close(other);
        return open(same, O_RDONLY | O_CLOEXEC) == -1 && errno == ENOSPC ? 0 : 19;
    }
    if (strcmp(check, "changes") == 0) { /* the opens of CHANGING_OPENS after the 1st, which created */
        close(fd);
        char same[600];
        snprintf(same, sizeof same, "%s/data", dir);
        int ok = 1, again;
        FILE *stream;
        if ((again = open(same, O_RDONLY | O_CLOEXEC)) >= 0) close(again); else ok = 0;          /* 2 reads */
        if ((stream = fopen(same, "r")) != NULL) fclose(stream); else ok = 0;                    /* 3 reads */
        if ((stream = fopen(same, "a")) != NULL) fclose(stream); else ok = 0;                    /* 4 appends */
        if ((again = open(same, O_RDONLY | O_CLOEXEC)) >= 0) close(again); else ok = 0;          /* 5 after 4's fclose */
        if ((again = open(same, O_WRONLY | O_TRUNC | O_CLOEXEC)) >= 0) close(again); else ok = 0; /* 6 truncates */
        FILE *updating = fopen(same, "r+");                                                      /* 7 changes nothing */
        FILE *writing = fopen(same, "w");                                                        /* 8 truncates */
        void (*mark)(const char *) = (void (*)(const char *))dlsym(RTLD_DEFAULT, "velmora_fault_mark");
        if (mark != NULL) mark("0"); else ok = 0;
        if ((again = open(same, O_RDONLY | O_CLOEXEC)) >= 0) close(again); else ok = 0;          /* 9 after a return */
        if ((again = open(same, O_RDONLY | O_CLOEXEC)) >= 0) close(again); else ok = 0;          /* 10 reads */
        if (updating != NULL) fclose(updating); else ok = 0;
        if (writing != NULL) fclose(writing); else ok = 0;
        return ok ? 0 : 20;
    }
    if (strcmp(check, "lasting") == 0) { /* every call from the Nth on fails, not the Nth alone */
        for (int i = 0; i < 3; ++i)
            if (access(dir, F_OK) != -1 || errno != ENOSPC) return 16;
        return 0;
    }
    /* The calls on a descriptor or a folder that the kinds fstat, truncate, seek, readdir and stat
     * cover: each fails at its first call (ENOSPC, the errno of these checks) */
    struct stat st;
    struct statx sx;
    char entries[4096];
    int failed = -2;
    if (strcmp(check, "fstat") == 0) failed = fstat(fd, &st);
    if (strcmp(check, "fstatat") == 0) failed = fstatat(fd, "", &st, AT_EMPTY_PATH);
    if (strcmp(check, "statx") == 0) failed = statx(AT_FDCWD, dir, 0, STATX_SIZE, &sx);
    if (strcmp(check, "ftruncate") == 0) failed = ftruncate(fd, 0);
    if (strcmp(check, "lseek") == 0) failed = (int)lseek(fd, 0, SEEK_SET);
    if (strcmp(check, "getdents64") == 0) {
        int folder = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        failed = folder < 0 ? -2 : (int)getdents64(folder, entries, sizeof entries);
    }
    /* an existence check (how the key store tells absent from present) */
    if (strcmp(check, "access") == 0) failed = access(dir, F_OK);
    if (strcmp(check, "faccessat") == 0) failed = faccessat(AT_FDCWD, dir, F_OK, 0);
    /* a file's date (the failed import mark's) */
    if (strcmp(check, "futimens") == 0) failed = futimens(fd, NULL);
    /* a second name for a file (the copy task's source link) */
    char data[512], second[512];
    snprintf(data, sizeof data, "%s/data", dir);
    snprintf(second, sizeof second, "%s/second", dir);
    if (strcmp(check, "linkat") == 0) failed = linkat(AT_FDCWD, data, AT_FDCWD, second, 0);
    if (strcmp(check, "link") == 0) failed = link(data, second);
    if (strcmp(check, "reopen") == 0) { /* a file opened again through /proc/self/fd is still that file */
        char again[64];
        snprintf(again, sizeof again, "/proc/self/fd/%d", fd);
        int copy = open(again, O_RDONLY | O_CLOEXEC);
        failed = copy < 0 ? -2 : (int)read(copy, entries, sizeof entries);
    }
    /* a descriptor follows its file through a rename and an exchange: its look is counted (and
     * failed) under the name the file has now, as the kernel names it */
    char from[600], to[600];
    snprintf(from, sizeof from, "%s/data", dir);
    if (strcmp(check, "renamed") == 0) {
        snprintf(to, sizeof to, "%s/moved", dir);
        failed = rename(from, to) != 0 ? -2 : fstat(fd, &st);
    }
    if (strcmp(check, "exchanged") == 0) {
        snprintf(to, sizeof to, "%s/other", dir);
        int other = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (other >= 0) close(other);
        failed = other < 0 || renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) != 0 ? -2 : fstat(fd, &st);
    }
    if (failed == -2) return 16;
    return failed == -1 && errno == ENOSPC ? 0 : 17;
}

static int Run(const char *self, const char *lib, const char *check, const char *kind, const char *act) {
    char dir[] = "/tmp/velmora-injector-XXXXXX", counts[600], calls[600], data[600], second[600];
    if (mkdtemp(dir) == NULL) return 1;
    snprintf(counts, sizeof counts, "%s.counts", dir);
    snprintf(calls, sizeof calls, "%s.calls", dir);
    snprintf(data, sizeof data, "%s/data", dir);
    snprintf(second, sizeof second, "%s/second", dir);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("LD_PRELOAD", lib, 1);
        setenv("VELMORA_FAULT_DIRS", dir, 1);
        setenv("VELMORA_FAULT_COUNTS", counts, 1);
        if (strcmp(check, "changes") == 0) setenv("VELMORA_FAULT_CALLS", calls, 1);
        if (kind) { setenv("VELMORA_FAULT_KIND", kind, 1); setenv("VELMORA_FAULT_N", "1", 1); }
        if (act) setenv("VELMORA_FAULT_ACT", act, 1);
        if (strcmp(check, "renamed") == 0) setenv("VELMORA_FAULT_MATCH", "/moved", 1);
        if (strcmp(check, "exchanged") == 0) setenv("VELMORA_FAULT_MATCH", "/other", 1);
        if (strcmp(check, "exact") == 0) { /* the second open of exactly DIR/data */
            char exact[600];
            snprintf(exact, sizeof exact, "=%s/data", dir);
            setenv("VELMORA_FAULT_MATCH", exact, 1);
            setenv("VELMORA_FAULT_N", "2", 1);
        }
        setenv("VELMORA_FAULT_ERRNO", strcmp(check, "close") == 0 ? "EIO" : "ENOSPC", 1);
        execl(self, self, "--child", check, dir, (char *)NULL);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) fprintf(stderr, "injector check %s: the child ended with %d\n", check, status);
    if (ok && strcmp(check, "count") == 0) { /* the counting pass saw the write */
        FILE *f = fopen(counts, "r");
        char kindName[32];
        long n = 0, writes = -1;
        while (f && fscanf(f, "%31s %ld", kindName, &n) == 2)
            if (strcmp(kindName, "write") == 0) writes = n;
        if (f) fclose(f);
        ok = writes == 1;
        if (!ok) fprintf(stderr, "injector check count: %ld writes counted, 1 made\n", writes);
    }
    if (ok && strcmp(check, "changes") == 0) { /* the calls list marks the opens that change the file */
        FILE *f = fopen(calls, "r");
        char line[1200], path[700];
        unsigned marked = 0;
        int n = 0;
        while (f && fgets(line, sizeof line, f))
            if (sscanf(line, "open-change %d %699[^\n]", &n, path) == 2)
                marked |= strcmp(path, data) == 0 && n >= 1 && n <= 30 ? 1u << n : 1u; /* bit 0: elsewhere */
        if (f) fclose(f);
        ok = marked == CHANGING_OPENS;
        if (!ok) fprintf(stderr, "injector check changes: opens marked 0x%x, want 0x%x (bit N: open N)\n", marked,
                         CHANGING_OPENS);
    }
    (void)unlink(calls);
    (void)unlink(data); /* the check's own files only, no recursion */
    for (size_t i = 0; i < 2; ++i) {
        char name[600];
        snprintf(name, sizeof name, "%s/%s", dir, i == 0 ? "moved" : "other");
        (void)unlink(name);
        snprintf(name, sizeof name, "%s/%s", dir, i == 0 ? "data.longer" : "data");
        (void)unlink(name);
    }
    (void)unlink(second);
    (void)unlink(counts);
    (void)rmdir(dir);
    return ok ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);
    if (argc != 2) { fprintf(stderr, "usage: %s LIBRARY\n", argv[0]); return 2; }
    int failed = Run(argv[0], argv[1], "count", NULL, NULL);
    failed |= Run(argv[0], argv[1], "short", "write", "short");
    failed |= Run(argv[0], argv[1], "close", "close", "errno");
    failed |= Run(argv[0], argv[1], "lasting", "access", "lasting");
    failed |= Run(argv[0], argv[1], "exact", "open", "errno");
    failed |= Run(argv[0], argv[1], "changes", NULL, NULL);
    static const char *const calls[][2] = {{"fstat", "fstat"}, {"fstatat", "fstat"}, {"statx", "stat"},
        {"ftruncate", "truncate"}, {"lseek", "seek"}, {"getdents64", "readdir"}, {"reopen", "read"},
        {"access", "access"}, {"faccessat", "access"}, {"renamed", "fstat"}, {"exchanged", "fstat"},
        {"linkat", "link"}, {"link", "link"}, {"futimens", "chmod"}};
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i)
        failed |= Run(argv[0], argv[1], calls[i][0], calls[i][1], "errno");
    return failed;
}

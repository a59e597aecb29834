/*
 * Gives the key library under test a fake host: a table of callbacks that back files with POSIX
 * calls, locks with error-checking pthread mutexes and flock, logs and notices with in-memory
 * captures, and random bytes and time with deterministic values. Every callback reads and updates
 * the one shared Host object, where tests set fields that make chosen calls fail (by call number
 * or by path text) or run hooks, and where they read the call counts. Install must run before any
 * library call: it picks a temporary folder, sets the clock, registers the table, checks the
 * single success log, then clears logs and counters. Captures and counters that several library
 * threads touch are guarded by g_capture. Thread-lock ownership is kept under g_ownerLock so that
 * a test can ask whether the current thread holds the n-th lock made.
 */
#include "test_host.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../common/RemoveTree.h"
#include "nerit_util.h"
#include "rund_crypto.h"
#include "torv_cfg.h"

namespace testhost {
namespace {

// The one host state that every callback uses; tests reach it through H() and set its failure and
// hook fields before calling the library.
Host g_host;
// The library calls the host from several threads at once in the multi-thread suites: the captures and
// the counters that such calls touch are kept under one mutex.
std::mutex g_capture;

// The counter's new value.
int Count(int &counter) {
    // Increment and read happen under one lock, so two threads never get the same call number to
    // compare with a fail-on-call field.
    std::lock_guard<std::mutex> hold(g_capture);
    return ++counter;
}

// The path is kept so that write failures and the onRead hook can match on it after the open.
struct FileHandle {
    int fd;
    std::string path;
};

// destroyed is atomic because ProcLockTake reads it both inside the condition wait and outside the
// capture mutex.
struct ProcLock {
    int fd;
    std::atomic<bool> destroyed{false};
};
// The thread locks in the order they were made, and the thread that holds each.
std::mutex g_ownerLock;
// A lock's index here is the "made" number passed to onThreadUnlock and HoldsThreadLock; entries
// are never erased, so the numbers stay stable after a lock is destroyed.
std::vector<void *> g_threadLockOrder;
// Set when a thread takes the lock and reset to an empty id when its holder releases it.
std::map<void *, std::thread::id> g_threadLockOwner;
// Destroyed process locks are kept (marked) so that a late use is reported instead of reading freed
// memory; they go with the process.
std::vector<std::unique_ptr<ProcLock>> g_destroyedProcLocks;
// Wakes ProcLockTake calls parked by procLockTakeWaitsForDestroy.
std::condition_variable g_procLockDestroyed;

// Runs only from the atexit handler that Install registers in the process that made the folder.
void RemoveDir() {
    if (!g_host.dir.empty()) testsupport::RemoveTree(g_host.dir);
}

// part holds one or more texts separated by "|"; the path matches when it contains any of them.
bool Matches(const std::string &path, const std::string &part) {
    // Example: part "a.dat|b.dat" and path "/x/b.dat": "a.dat" misses, start moves to 6, "b.dat"
    // is found, true. Empty pieces are skipped, so an empty part never matches; the <= lets the
    // piece after the last "|" be checked.
    for (size_t start = 0; start <= part.size();) {
        size_t end = part.find('|', start);
        if (end == std::string::npos) end = part.size();
        if (end > start && path.find(part.substr(start, end - start)) != std::string::npos) return true;
        start = end + 1;
    }
    return false;
}

// The state lives in g_host so a test can reseed it; callers use only the top byte of each value.
uint64_t NextRandom() {
    // xorshift64*: deterministic, never stuck at zero
    uint64_t &x = g_host.randomState;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1Dull;
}

// ---- file slots ----
void *FileOpen(const char *path, unsigned mode) {
    // The call number is taken before the null check, so a null path still uses up a number.
    int call = Count(g_host.opens);
    if (path == nullptr) return nullptr;
    // In whole-path mode the path must equal one piece exactly: failOpenPath "a|b" becomes
    // "|a|b|", which contains "|a|" for path "a"; otherwise any piece found inside the path
    // matches.
    const bool named = g_host.failOpenWholePath ? ("|" + g_host.failOpenPath + "|").find("|" + std::string(path) + "|") !=
                                                      std::string::npos
                                                : Matches(path, g_host.failOpenPath);
    if (call == g_host.failOpenCall || named) return nullptr;
    // The hook runs only for opens that were not made to fail.
    if (g_host.onOpen) g_host.onOpen(path, mode);
    int flags;
    // Mode 3 creates the file and fails if it already exists.
    switch (mode) {
        case 0: flags = O_RDONLY; break;
        case 1: flags = O_WRONLY | O_CREAT; break;
        case 2: flags = O_RDWR | O_CREAT; break;
        case 3: flags = O_WRONLY | O_CREAT | O_EXCL; break;
        default: return nullptr;
    }
    // never truncates; never waits on a FIFO: only a regular file is opened, as a host must
    int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    int status = -1;
    // Once the file is known to be regular, O_NONBLOCK is cleared so later reads and writes block
    // as usual.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (status = fcntl(fd, F_GETFL)) < 0 ||
        fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    // The handle belongs to the caller until FileClose closes its descriptor and deletes it.
    return new FileHandle{fd, path};
}
int FileClose(void *h) {
    Count(g_host.closes);
    auto *f = static_cast<FileHandle *>(h);
    if (f == nullptr) return -1;
    int rc = close(f->fd);
    delete f;
    return rc;
}
int FileRead(void *buffer, unsigned long len, void *h) {
    Count(g_host.reads);
    auto *f = static_cast<FileHandle *>(h);
    if (f == nullptr) return 0;
    if (g_host.onRead) g_host.onRead(f->path);
    unsigned long done = 0;  // whole or nothing, as a host's read must be
    while (done < len) {
        ssize_t n = read(f->fd, static_cast<char *>(buffer) + done, len - done);
        // An interrupted read is retried; EOF or an error before len bytes returns 0, although the
        // file position has already moved past the bytes read.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += (unsigned long)n;
    }
    return 1;
}
int FileWrite(const void *data, unsigned long len, void *h) {
    int call = Count(g_host.writes);
    auto *f = static_cast<FileHandle *>(h);
    if (f == nullptr) return 0;
    // A forced failure writes nothing.
    if (call == g_host.failWriteCall || Matches(f->path, g_host.failWritePath)) return 0;
    // One write call only; a short write is reported as failure, not retried.
    ssize_t n = write(f->fd, data, len);
    return n >= 0 && (unsigned long)n == len ? 1 : 0;
}
int FileFlush(void *h) {
    Count(g_host.flushes);
    auto *f = static_cast<FileHandle *>(h);
    return f != nullptr ? fsync(f->fd) : -1;
}
int FileRemove(const char *path) {
    Count(g_host.removes);
    return remove(path);
}
long FileTell(void *h) {
    auto *f = static_cast<FileHandle *>(h);
    return f != nullptr ? (long)lseek(f->fd, 0, SEEK_CUR) : -1;
}
long FileSeek(void *h, long offset, unsigned origin) {
    auto *f = static_cast<FileHandle *>(h);
    if (f == nullptr || origin > 2) return -1;
    // Maps origin 0, 1, 2 to set, current, end; larger values were rejected above.
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    return (long)lseek(f->fd, offset, whence[origin]);
}
int FileEof(void *h, int *atEnd) {
    auto *f = static_cast<FileHandle *>(h);
    if (f == nullptr || atEnd == nullptr) return -1;
    // At end when the current offset equals the end offset (after reading all 10 bytes of a
    // 10-byte file, both are 10); the position is then put back.
    off_t pos = lseek(f->fd, 0, SEEK_CUR);
    off_t end = lseek(f->fd, 0, SEEK_END);
    if (pos < 0 || end < 0 || lseek(f->fd, pos, SEEK_SET) != pos) return -1;
    *atEnd = pos == end ? 1 : 0;
    return 0;
}
// The handle is ignored; the result is the calling thread's errno from its last failed call.
int FileErrno(void *) { return errno; }
int FileExists(const char *path) {
    if (path == nullptr) return 0;
    // A forced result sets errno and falls into the same classification: ENOENT or ENOTDIR mean
    // absent (0), any other errno, such as EACCES, gives -1.
    if (Matches(path, g_host.failExistsPath)) {
        errno = g_host.failExistsErrno;
    } else if (access(path, F_OK) == 0) {
        return 1;
    }
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

// ---- locks ----
int ThreadLockCreate(void **lock) {
    int call = ++g_host.threadLockCreates;
    // A refused create leaves *lock untouched.
    if (lock == nullptr || call == g_host.failThreadLockCreateCall) return 0;
    // Error-checking: a release by a thread that does not hold the lock fails instead of passing.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    auto *m = new pthread_mutex_t;
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    *lock = m;
    std::lock_guard<std::mutex> hold(g_ownerLock);
    // Records creation order, which gives each lock its "made" number.
    g_threadLockOrder.push_back(m);
    return 1;
}
void ThreadLockDestroy(void *lock) {
    ++g_host.threadLockDestroys;
    auto *m = static_cast<pthread_mutex_t *>(lock);
    pthread_mutex_destroy(m);
    delete m;
}
void ThreadLock(void *lock) {
    Count(g_host.threadLocks);
    int err = pthread_mutex_lock(static_cast<pthread_mutex_t *>(lock));
    // Error-checking mutexes return EDEADLK instead of hanging when the holder locks again; this
    // becomes a test failure and the call goes on.
    if (err != 0) ADD_FAILURE() << "thread lock taken again by its holder: " << err;
    std::lock_guard<std::mutex> hold(g_ownerLock);
    g_threadLockOwner[lock] = std::this_thread::get_id();
}
void ThreadUnlock(void *lock) {
    Count(g_host.threadUnlocks);
    size_t made = 0;
    {
        std::lock_guard<std::mutex> hold(g_ownerLock);
        // The owner entry is cleared only if this thread is the recorded holder.
        if (g_threadLockOwner[lock] == std::this_thread::get_id()) g_threadLockOwner[lock] = std::thread::id();
        while (made < g_threadLockOrder.size() && g_threadLockOrder[made] != lock) ++made;
    }
    int err = pthread_mutex_unlock(static_cast<pthread_mutex_t *>(lock));
    if (err != 0) ADD_FAILURE() << "thread lock released by a thread that does not hold it: " << err;
    // The hook runs after the release, so a test can act at the moment a given lock is freed.
    if (g_host.onThreadUnlock) g_host.onThreadUnlock(made);
}
int ProcLockCreate(void **lock) {
    ++g_host.procLockCreates;
    if (lock == nullptr) return 0;
    // Every process lock opens the same file in the test folder; flock locks taken through
    // separate opens of one file exclude each other even within one process.
    int fd = open(Path("torv.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    auto *p = new ProcLock;
    p->fd = fd;
    *lock = p;
    return 1;
}
void ProcLockDestroy(void *lock) {
    if (g_host.onProcLockDestroy) g_host.onProcLockDestroy();
    ++g_host.procLockDestroys;
    auto *p = static_cast<ProcLock *>(lock);
    std::lock_guard<std::mutex> hold(g_capture);
    // Takes and releases are totals over all process locks, so an outstanding take on any of them
    // counts as held.
    if (g_host.procLocks != g_host.procUnlocks) ADD_FAILURE() << "process lock destroyed while held";
    close(p->fd);
    p->destroyed = true;
    // The object is kept rather than freed, so a later take or release finds it marked destroyed.
    g_destroyedProcLocks.emplace_back(p);
    g_procLockDestroyed.notify_all();
}
void ProcLockTake(void *lock) {
    if (g_host.onProcLockTake) g_host.onProcLockTake();
    // Counted before the null check, so a refused take still raises ProcLockDepth.
    Count(g_host.procLocks);
    auto *p = static_cast<ProcLock *>(lock);
    if (p == nullptr) {
        ADD_FAILURE() << "process lock taken after it was released";
        return;
    }
    // Test mode: the taker waits until this lock is destroyed, letting a test stage a destroy
    // during a take; procLockTakeWaiting shows the taker is parked, and the check below then
    // reports it.
    if (g_host.procLockTakeWaitsForDestroy) {
        g_host.procLockTakeWaiting = true;
        std::unique_lock<std::mutex> hold(g_capture);
        g_procLockDestroyed.wait(hold, [p] { return p->destroyed.load(); });
    }
    if (p->destroyed) {
        ADD_FAILURE() << "process lock taken after it was destroyed";
        return;
    }
    // Retries only on EINTR; any other flock error is ignored.
    while (flock(p->fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}
void ProcLockRelease(void *lock) {
    Count(g_host.procUnlocks);
    auto *p = static_cast<ProcLock *>(lock);
    if (p == nullptr || p->destroyed) {
        ADD_FAILURE() << "process lock released after it was destroyed";
        return;
    }
    flock(p->fd, LOCK_UN);
}

// ---- log, notify, do-events ----
void WriteLog(int level, const char *module, const char *file, int line, const char *text) {
    std::lock_guard<std::mutex> hold(g_capture);
    // Null strings are stored as empty ones.
    g_host.logs.push_back({level, module ? module : "", file ? file : "", line, text ? text : ""});
}
void Notify(NeritUint32 code, const NeritVoid *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    std::lock_guard<std::mutex> hold(g_capture);
    // The bytes are copied; null data gives an empty capture whatever len is.
    g_host.notes.push_back({code, p != nullptr ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>()});
}
void DoEvents() { Count(g_host.doEvents); }

// ---- random, entropy, time ----
int Random(unsigned char *buffer, unsigned len) {
    std::lock_guard<std::mutex> hold(g_capture);
    ++g_host.randomCalls;
    // With randomFills off the call is still counted but the buffer is left as it is.
    if (!g_host.randomFills) return 0;
    for (unsigned i = 0; i < len; ++i)
        buffer[i] = g_host.randomFixedByte >= 0 ? (unsigned char)g_host.randomFixedByte : (unsigned char)(NextRandom() >> 56);
    return 1;
}
int GetEntropy(unsigned char **buffer, unsigned long len) {
    Count(g_host.entropyCalls);
    if (buffer == nullptr || len == 0 || g_host.entropyFails) return 0;
    *buffer = static_cast<unsigned char *>(malloc(len));
    for (unsigned long i = 0; i < len; ++i) (*buffer)[i] = (unsigned char)(NextRandom() >> 56);
    return 1;
}
void CleanupEntropy(unsigned char *buffer, unsigned long len) {
    Count(g_host.cleanupCalls);
    if (buffer != nullptr) {
        // explicit_bzero clears the bytes in a way the compiler may not drop before the free.
        explicit_bzero(buffer, len);
        free(buffer);
    }
}
int UtcTime(const time_t *, struct tm *out) {
    std::lock_guard<std::mutex> hold(g_capture);
    // The time passed in is ignored; the result is always the clock set by SetClock.
    if (g_host.clockFails || out == nullptr) return 0;
    *out = g_host.now;
    return 1;
}

}  // namespace

// Only the call counters are zeroed; logs, notices, failure fields and the random state stay as
// they are.
void Host::ResetCounters() {
    opens = closes = reads = writes = flushes = removes = 0;
    threadLockCreates = threadLockDestroys = threadLocks = threadUnlocks = 0;
    procLockCreates = procLockDestroys = procLocks = procUnlocks = 0;
    randomCalls = entropyCalls = cleanupCalls = 0;
    doEvents = 0;
}

Host &H() { return g_host; }

NeritCallbackTable Table() {
    // Zero-initialised, so any table field not set below stays null.
    NeritCallbackTable t = {};
    t.fileOpen = FileOpen;
    t.fileClose = FileClose;
    t.fileRead = FileRead;
    t.fileWrite = FileWrite;
    t.fileFlush = FileFlush;
    t.fileRemove = FileRemove;
    t.fileTell = FileTell;
    t.fileSeek = FileSeek;
    t.fileEof = FileEof;
    t.fileErrno = FileErrno;
    t.fileExists = FileExists;
    t.threadLockCreate = ThreadLockCreate;
    t.threadLockDestroy = ThreadLockDestroy;
    t.threadLock = ThreadLock;
    t.threadUnlock = ThreadUnlock;
    t.procLockCreate = ProcLockCreate;
    t.procLockDestroy = ProcLockDestroy;
    t.procLock = ProcLockTake;
    t.procUnlock = ProcLockRelease;
    t.writeLog = WriteLog;
    t.notify = Notify;
    t.doEvents = DoEvents;
    t.random = Random;
    t.getEntropy = GetEntropy;
    t.cleanupEntropy = CleanupEntropy;
    t.utcTime = UtcTime;
    return t;
}

// Example: SetClock(2026, 3, 14, ...) stores tm_year 126 and tm_mon 2; timegm also normalises
// out-of-range parts, so day 32 of March becomes 1 April.
void SetClock(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    time_t secs = timegm(&t);  // fills the weekday
    gmtime_r(&secs, &g_host.now);
}

void Install() {
    const char *given = getenv("KEYLIB_TEST_DIR");  // a folder another test process made and removes
    if (g_host.dir.empty() && given != nullptr && given[0] != '\0') g_host.dir = given;
    if (g_host.dir.empty()) {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] ? base : "/tmp") + "/keylib-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
        g_host.dir = buf.data();
        // Forked children inherit the atexit handler but have another pid, so only the process
        // that made the folder removes it; the handler is registered once, because the folder is
        // set right after.
        static pid_t owner = getpid();
        atexit([] {
            if (getpid() == owner) RemoveDir();
        });
    }
    // The clock is set before registration so the library's first log already sees the fixed time.
    SetClock(2026, 3, 14, 10, 20, 30);
    NeritCallbackTable t = Table();
    ASSERT_EQ(NeritRegFuncEx(&t), 0u);
    ASSERT_EQ(g_host.logs.size(), 1u);
    // The first 26 characters of the log text are skipped before comparing.
    ASSERT_EQ(g_host.logs[0].text.substr(26), "NeritRegFuncEx success");
    ASSERT_EQ(g_host.logs[0].level, 0);
    // Cleared so each test sees only the logs and counts its own calls make.
    g_host.logs.clear();
    g_host.ResetCounters();
}

std::string Path(const std::string &name) { return g_host.dir + "/" + name; }

// made is a creation index as recorded by ThreadLockCreate; an unknown index gives false.
bool HoldsThreadLock(size_t made) {
    std::lock_guard<std::mutex> hold(g_ownerLock);
    return made < g_threadLockOrder.size() && g_threadLockOwner[g_threadLockOrder[made]] == std::this_thread::get_id();
}

int ProcLockDepth() {
    std::lock_guard<std::mutex> hold(g_capture);
    return g_host.procLocks - g_host.procUnlocks;
}

bool Logged(const std::string &text) { return CountLogged(text) > 0; }
// Counts log entries containing text, not the number of times it occurs.
int CountLogged(const std::string &text) {
    int n = 0;
    for (const auto &l : g_host.logs)
        if (l.text.find(text) != std::string::npos) ++n;
    return n;
}
std::string AllLogs() {
    std::string all;
    for (const auto &l : g_host.logs) all += std::to_string(l.level) + " " + l.text + "\n";
    return all;
}

// "-" stands for no bytes; digits are read in pairs, so an odd last digit is dropped ("0a1" gives
// {0x0a}), and a pair that is not hex reads as 0.
std::vector<uint8_t> Hex(const std::string &hex) {
    std::vector<uint8_t> out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}
std::string ToHex(const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}
// A missing file gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

// Without VELMORA_SOURCE_DIR the path is relative to the working directory.
std::string SourcePath(const std::string &relative) {
    const char *src = getenv("VELMORA_SOURCE_DIR");
    return std::string(src != nullptr ? src : ".") + "/" + relative;
}

// Only the script's stdout is captured. status is its exit code, 127 if exec failed, and -1 if the
// pipe failed or the child did not exit normally.
std::string RunPython(const std::string &script, const std::vector<std::string> &args, int *status) {
    std::string cmd = "/usr/bin/python3";
    std::vector<std::string> argv = {cmd, SourcePath(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    int pipefd[2];
    if (pipe(pipefd) != 0) {
        *status = -1;
        return "";
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char *> cargv;
        for (auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        // _exit skips the atexit handlers and stdio buffers inherited from the parent.
        _exit(127);
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
    close(pipefd[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return out;
}

// Expects flat JSON written as "key": value. Example: {"a": "x", "b": 5} with key "b" skips the
// quotes, colon and space (key length + 4) and reads up to "}", giving "5"; quoted values lose
// their quotes, and a value stops at its first comma or brace.
std::string Field(const std::string &json, const std::string &key) {
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    size_t end = json.find_first_of(",}", at);
    std::string v = json.substr(at, end - at);
    if (!v.empty() && v[0] == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// Install must come first so the table is registered before the init calls; the steps then run in
// a fixed order and finish by putting the system state to running.
void StartRecordLevel() {
    Install();
    NeritCheckCpuEndianMode();
    ASSERT_EQ(InitMaskCode(), 0u);
    ASSERT_EQ(CfgDataInitEx(), 0u);
    PriTorvSysSetState(TORV_STATE_RUNNING);
}

}  // namespace testhost

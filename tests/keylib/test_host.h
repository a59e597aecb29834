// A host of our own for the key library's tests: a complete callback table over POSIX files in a
// temporary folder (with open and write fault injection), pthread thread locks, an flock process lock,
// a fixed clock, captured log and notification lines and a deterministic random source. The library
// keeps process-wide state, so every test case runs in its own process (CTest runs each case alone).
#ifndef KEYLIB_TEST_HOST_H
#define KEYLIB_TEST_HOST_H

#include <errno.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "torv.h"

namespace testhost {

struct LogLine {
    int level;
    std::string module;
    std::string file;
    int line;
    std::string text;
};

struct Note {
    uint32_t code;
    std::vector<uint8_t> data;
};

struct Host {
    std::string dir;  // the temporary folder; removed at exit

    // file fault injection: call numbers count from 1 since the last Reset; 0 switches off
    int failOpenCall = 0;
    std::string failOpenPath;   // every open of a path containing this text (or one of "a|b") fails
    bool failOpenWholePath = false;  // failOpenPath's texts are whole paths, not parts of one
    int failWriteCall = 0;
    std::string failWritePath;  // every write to a path containing this text (or one of "a|b") fails
    std::string failExistsPath; // the existence check of such a path fails with failExistsErrno
    int failExistsErrno = EIO;
    int opens = 0, closes = 0, reads = 0, writes = 0, flushes = 0, removes = 0;

    // locks
    int failThreadLockCreateCall = 0;
    int threadLockCreates = 0, threadLockDestroys = 0, threadLocks = 0, threadUnlocks = 0;
    int procLockCreates = 0, procLockDestroys = 0, procLocks = 0, procUnlocks = 0;
    // A process lock is never used once destroyed (the test fails); while this is set, a take waits
    // until the lock is destroyed, so a call that takes it after a finalisation began is caught.
    std::atomic<bool> procLockTakeWaitsForDestroy{false};
    std::atomic<bool> procLockTakeWaiting{false};  // set by a take that waits so
    // Called before every take of the process lock (on the taking thread); null: none.
    std::function<void()> onProcLockTake;
    // Called first when the process lock is destroyed (on the destroying thread); null: none.
    std::function<void()> onProcLockDestroy;
    // Called with the path and mode of every file open before it is made; null: none.
    std::function<void(const std::string &, unsigned)> onOpen;
    // Called after a thread lock is released, on the releasing thread, with the lock's place in the
    // order the locks were made (0 for the first); null: none.
    std::function<void(size_t made)> onThreadUnlock;
    // Called with the path of every file read (from the reading thread); null: none.
    std::function<void(const std::string &)> onRead;

    // random and entropy
    bool randomFills = true;  // false: the random slot answers 0 and the library falls back to OpenSSL
    int randomFixedByte = -1; // 0-255: the random slot fills every byte with this value
    uint64_t randomState = 0x9E3779B97F4A7C15ull;
    int randomCalls = 0, entropyCalls = 0, cleanupCalls = 0;
    bool entropyFails = false;

    // clock
    struct tm now = {};
    bool clockFails = false;

    std::vector<LogLine> logs;
    std::vector<Note> notes;
    int doEvents = 0;

    void ResetCounters();
};

Host &H();
// The full table (hardware slots empty).
NeritCallbackTable Table();
// Creates the temporary folder and registers Table(); aborts the test on failure.
void Install();
std::string Path(const std::string &name);
// Sets the fixed clock (UTC).
void SetClock(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// True when the calling thread holds the thread lock made `made`-th (from 0) since the host started.
bool HoldsThreadLock(size_t made);
// Takes of the process lock not yet released (by every thread of this process).
int ProcLockDepth();

bool Logged(const std::string &text);  // a captured log line contains the text
int CountLogged(const std::string &text);
std::string AllLogs();

std::vector<uint8_t> Hex(const std::string &hex);
std::string ToHex(const uint8_t *data, size_t len);
std::vector<uint8_t> ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);

// Runs /usr/bin/python3 with the script (relative to the source tree) and arguments; returns its
// standard output, and its exit status through *status.
std::string RunPython(const std::string &script, const std::vector<std::string> &args, int *status);
std::string SourcePath(const std::string &relative);
// The value of a flat key in the JSON that the independent reader tools print ("" when absent;
// string values without their quotes). Enough for their one-level output.
std::string Field(const std::string &json, const std::string &key);

// Brings the library up as far as the record-level suites need: the test host installed, byte
// order checked, mask made, configuration loaded, state running. Fails the test on any step.
void StartRecordLevel();

}  // namespace testhost

#endif

// The process-wide logger. Every subsystem writes its diagnostic records through it into one
// text file (by default /opt/Velmora/log//Velmora.log):
//
//   [YYYY-MM-DD HH:MM:SS.uuuuuu][LEVEL][message][module, function:line][pid][tid][user]
//
// Before every record the logger re-reads its level threshold, archive count, size limit and
// keep time from ost_conf.xml (section "System") through CConfigXmlParser, so an administrator
// changes them while the host runs; an unreadable key keeps the last value. Each record opens
// the file, appends one line and closes it; once the file reaches the size limit, the opening
// renames it away for a rotation into gzip archives, and the thread that wrote the record
// compresses it after letting go of every lock (see LogRotation.cpp).
//
// Thread safety: any thread may log. One non-recursive mutex serialises the writing of a
// record in the process, and an exclusive flock on the open log file the appends of every
// process that shares the file; a record always starts a line, whoever cut the one before short. Anything the logger or the configuration reader calls while holding its lock that
// logs again on the same thread has its record dropped (LogReentryGuard) instead of deadlocking.
// The logger is created on first use and never destroyed, so detached threads may log until the
// process ends.
//
// Callers log through the LOGGER_* macros below; the format is always a literal, checked by the
// compiler, and outside text is only ever passed as a "%s" argument. The formatted message is
// written with its control characters escaped (EscapeControlCharacters), so one record is one
// line whatever its arguments hold.
#ifndef VELMORA_COMMON_LOG_H
#define VELMORA_COMMON_LOG_H

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <queue>
#include <sstream>
#include <string>

#include "common/LogRotationRetry.h"
#include "common/Types.h"

// Level numbers of a record.
enum LogLevel {
    LOG_LEVEL_DBG = 0,
    LOG_LEVEL_INFO = 1,
    LOG_LEVEL_WARN = 2,
    LOG_LEVEL_ERR = 3,
    LOG_LEVEL_CRI = 4
};

// The function name of a record from the compiler's pretty-function text: the text before the
// first "(", from behind its last blank, followed by "()". A text without "(" comes back whole.
std::string GetFunctionName(const std::string& prettyFunction);

// `text` with every control character (bytes 0x00-0x1F and 0x7F) written as an escape: "\n",
// "\r", "\t", or "\xHH". Every record's message passes through it, so text from outside (names
// found on a share, replies, command output, names from the host) can never start a line of
// its own in the log.
std::string EscapeControlCharacters(const std::string& text);

// Marks the calling thread as being inside the logging machinery (the logger's or the
// configuration reader's lock is held, or a record is being written). While any guard is alive
// on a thread, records that thread tries to write are dropped.
class LogReentryGuard {
public:
    LogReentryGuard();
    ~LogReentryGuard();
    LogReentryGuard(const LogReentryGuard&) = delete;
    LogReentryGuard& operator=(const LogReentryGuard&) = delete;
    static bool Active();

private:
    bool m_previous;
};

class CLogger {
public:
    // One cached record: kind 1 is narrow text, any other kind wide text.
    struct _CacheData {
        mp_int32 kind;
        std::string narrow;
        std::wstring wide;
        mp_int32 length;
    };

    static CLogger* GetInstance();

    // Names the log file (directory + "/" + name). Touches no file. Takes the logger's lock, so
    // it may run again while other threads log.
    mp_void Init(const char* name, std::string directory);

    // Writes one record. No result, and it never fails its caller: a record that cannot be
    // written whole (the log file not opened, a write failing or cut short) is dropped and
    // counted (LostRecords), and the next record written after it is followed by a WARN record
    // that gives the count; a failed close of the log file is said the same way (FailedCloses).
    // A record always starts a line, whichever process left the line before it partial. A message longer than 4,095,999 characters, or a format the
    // bounds-checked formatter rejects, is dropped.
    mp_void Log(mp_int32 level, mp_int32 line, const std::string& file, const std::string& function,
                const char* format, ...) __attribute__((format(printf, 6, 7)));
    // The same for the LOGGER_ macros: the function name is made from the compiler's
    // pretty-function text (GetFunctionName) only when the record passes the level.
    mp_void LogFromSource(mp_int32 level, mp_int32 line, const char* file, const char* prettyFunction,
                          const char* format, ...) __attribute__((format(printf, 6, 7)));

    // 0 and stored for levels 0..4, else -1. The next record's refresh overrides it.
    mp_int32 SetLogLevel(mp_int32 level);
    // 0 and stored for counts above 0 (a count above MAX_LOG_COUNT as MAX_LOG_COUNT), else -1.
    // The next record's refresh overrides it.
    mp_int32 SetLogCount(mp_int32 count);

    // The largest archive count used. A larger "log_count" is used as this one, with a WARN
    // record, so that one rotation never walks more archive names than this under the locks.
    static constexpr mp_int32 MAX_LOG_COUNT = 1000;

    // The user text of a record: the real user's name, or "u:<uid>e:<errno>".
    mp_string GetModuleName();

    // Records dropped since the last WARN record that counted them: the log file could not be
    // opened (after Init), or a write moved less than the whole record.
    mp_uint64 LostRecords() const;
    // Closes of the log file that failed since the last WARN record that said so. Records
    // written whole before such a close are not counted as lost: a failed close only may have
    // kept their bytes from the disk, which the WARN record says.
    mp_uint64 FailedCloses() const;

    // Record cache (not used by Log, which always writes directly). CloseLogCache: 0 when the
    // cached records were written (or are kept for another user of the cache), else -1.
    mp_int32 OpenLogCache();
    mp_int32 CloseLogCache();
    mp_void WriteLog2Cache(std::ostringstream& record);
    mp_void ReadLogCacheThreshold();

    // The module of a record: the whole path when it holds no "."; otherwise the text after the
    // last "/" or "\" up to the first "." behind it.
    static std::string FilterModleNamePath(const std::string& path);

    // Size of the message buffer and the longest message that is written.
    static constexpr mp_int32 MESSAGE_BUFFER_SIZE = 4096000;

private:
    CLogger();
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // Returns the "log_count" read when it was above MAX_LOG_COUNT (and MAX_LOG_COUNT was
    // stored instead), 0 when the count read was stored as it is, -1 when none was read.
    mp_int32 ReadLevelAndCount();
    // True when the WARN record for the "log_count" above MAX_LOG_COUNT that ReadLevelAndCount
    // reported is due: once per value, and only while WARN records pass the level threshold.
    bool CountWarningDue(mp_int32 configured);
    mp_void WriteOwnRecord(mp_int32 level, mp_int32 line, const std::string& function, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    mp_void ReadMaxSizeAndKeepTime();
    // Refreshes the settings and writes a due "log_count" warning; true when a record of
    // `level` is to be written. Called under the caller's LogReentryGuard.
    bool AdmitRecord(mp_int32 level);
    std::string GetUserString();
    mp_void WriteRecord(mp_int32 level, mp_int32 line, const std::string& file,
                        const std::string& function, const char* format, va_list args);
    // CloseLogCache's work under the logger's lock.
    mp_int32 WriteCachedRecords();

    // Holds a shared flock on the log directory from the opening of the log file to its
    // closing, so that another process never rotates the file away under a record being
    // written; a rotation upgrades it to an exclusive one. Holds nothing before Init or when
    // the directory cannot be opened.
    class DirectoryLockScope {
    public:
        explicit DirectoryLockScope(CLogger& logger);
        ~DirectoryLockScope();
        DirectoryLockScope(const DirectoryLockScope&) = delete;
        DirectoryLockScope& operator=(const DirectoryLockScope&) = delete;

    private:
        CLogger& m_logger;
    };

    // Rotation (LogRotation.cpp). These run under the logger's lock and a DirectoryLockScope,
    // except FinishStartedRotation.
    // The live file opened for appending (created or rotated first when due), or -1.
    int OpenLogFile();
    // The record's line, with its message escaped; false when the clock could not be read.
    bool FormatRecord(mp_int32 level, mp_int32 line, const std::string& file, const std::string& function,
                      const char* message, std::string& record);
    // Writes `text` (`records` records) whole at the end of the log file open as `fd` (for
    // reading and appending), holding an exclusive flock on it, so that the writers of every
    // process take turns; a failure counts the records as lost. After a write that succeeded,
    // writes the WARN records on the records lost and the closes failed before. True when
    // `text` was written.
    bool AppendRecords(int fd, const std::string& text, mp_uint64 records);
    // AppendRecords' writes, under its flock: a partial last line (a write cut short, in this
    // process or another) is ended first, so that a record always starts a line; the text goes
    // in one write, never continued after a partial transfer, and a part that went is ended with
    // a line feed (or by the next writer's look when that fails too).
    bool AppendText(int fd, const std::string& text);
    // Closes the log file; a failed close is counted (FailedCloses) and said by the next record
    // written. True when the close succeeded.
    bool CloseLogFile(int fd);
    // Writes the WARN record `message` under AppendRecords' flock; true when it was written.
    bool AppendNote(int fd, const std::string& message);
    // flock of `fd`, resumed after signals (the rotation's own).
    static void LockDescriptor(int fd, int operation);
    // The log file's flock, exclusive, for the life of the object (AppendRecords).
    class AppendTurn;
    mp_int32 CreateLogFile(const std::string& path);
    // True when the live file at `livePath` of `size` bytes is full and no failed rotation's
    // mark (LogRotationRetry) holds it back.
    bool RotationDue(const std::string& livePath, mp_int64 size);
    mp_int32 RotateIfStillFull(const std::string& directory, const std::string& name);
    // The first half of a rotation, under the folder's exclusive flock: renames the full log away
    // and creates a new live file, unless another rotation holds the state file. -1 when no live
    // file could be created.
    mp_int32 StartRotation(const std::string& livePath);
    // Puts back or archives what a rotation of an ended process left; `stateFd` is the state
    // file, held. True when nothing is left (neither the full log nor an output stands). What
    // cannot be taken up (anything but a file at the full log's name; an output with no full log
    // beside it, or an earlier version's "Velmora.log.gz", that gzip -t does not read as a whole
    // stream) is renamed "<name>.set-aside.<time>.<pid>", said in `setAsideNote`; one that cannot
    // be tested keeps its name for a later rotation.
    bool TakeUpLeftovers(const std::string& livePath, int stateFd, std::string& setAsideNote);
    // Renames `path` aside (never over anything) and adds a sentence about it to `note`.
    void SetAside(const std::string& path, std::string& note);
    // Drops the archives older than the keep time, then moves those below the first free name
    // up by one (the one at the count dropped when no name up to it is free). True when archive
    // 1's name is free; false when an archive could not be looked at, moved or dropped (it and
    // those below stay where they are).
    bool MoveArchivesUp(const std::string& livePath, mp_int32 count, mp_int64 keepTime);
    // Flushes `output`, then renames it to archive 1 (whose name MoveArchivesUp freed); false when
    // it could not (the caller flushes the folder after).
    bool TakeAsArchiveOne(const std::string& output, const std::string& livePath);
    // fsync of the log folder through the descriptor its lock holds (renames made durable).
    mp_void FlushLogFolder();
    // One archive of MoveArchivesUp, at `index`, moved to `next` or dropped; true when its name
    // is free afterwards.
    bool HandleEachLogFile(const std::string& archive, const std::string& next, mp_int64 index, mp_int64 count,
                           mp_int64 keepTime);
    // 0 when gzip compressed `path` (of `size` bytes) and ended well; else -1 with `why`.
    mp_int32 ZipLogFile(std::string command, const std::string& path, mp_int64 size, std::string& why);
    // The second half of a rotation this process started, if any: gzip, then the archives (or
    // the full log put back and the failure marked, with a WARN record). Takes the logger's lock
    // and the folder's flock: call it without either.
    mp_void FinishStartedRotation();

    // A rotation whose first half this process did: the state file's descriptor (flock'ed), the
    // live file's path and the size of the full log renamed away.
    struct StartedRotation {
        int stateFd = -1;
        std::string livePath;
        mp_int64 size = 0;
        std::string note;  // a WARN record: a rotation that could not start, or leftovers set aside
    };

public:
    // Built at load and never destroyed (see GetInstance).
    static CLogger* const m_instance;

private:
    pthread_mutex_t m_lock;
    std::string m_fileName;
    std::string m_directory;
    std::atomic<mp_int64> m_maxSize;   // bytes
    std::atomic<mp_int32> m_level;
    std::atomic<mp_int32> m_count;     // 0..MAX_LOG_COUNT, or below 0
    std::atomic<mp_int32> m_countWarned;  // the excessive "log_count" last warned about, or 0
    std::atomic<mp_int64> m_keepTime;  // seconds
    mp_int32 m_cacheSwitch;
    mp_int64 m_cacheThreshold;
    mp_int64 m_cachedBytes;
    std::queue<_CacheData> m_cache;
    mp_int32 m_cacheUsers;
    int m_directoryLockFd;  // the log directory while a DirectoryLockScope holds it, else -1
    StartedRotation m_startedRotation;  // under m_lock
    std::atomic<bool> m_rotationStarted{false};  // set when m_startedRotation was filled
    std::atomic<mp_uint64> m_lostRecords{0};
    std::atomic<mp_uint64> m_failedCloses{0};
};

// Writes the record "Enter <function>...<text>" at construction and "Leave <function>..." at
// destruction (level DBG).
class CLogGuard {
public:
    CLogGuard(mp_int32 line, std::string prettyFunction, std::string file, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    ~CLogGuard();

private:
    mp_int32 m_line;
    std::string m_function;
    std::string m_file;
};

#define VELMORA_LOG_AT(level, format, ...)                                                        \
    CLogger::GetInstance()->LogFromSource((level), __LINE__, __FILE__, __PRETTY_FUNCTION__, format, \
                                          ##__VA_ARGS__)

#define LOGGER_DBG(format, ...) VELMORA_LOG_AT(LOG_LEVEL_DBG, format, ##__VA_ARGS__)
#define LOGGER_INFO(format, ...) VELMORA_LOG_AT(LOG_LEVEL_INFO, format, ##__VA_ARGS__)
#define LOGGER_WARN(format, ...) VELMORA_LOG_AT(LOG_LEVEL_WARN, format, ##__VA_ARGS__)
#define LOGGER_ERR(format, ...) VELMORA_LOG_AT(LOG_LEVEL_ERR, format, ##__VA_ARGS__)
#define LOGGER_CRI(format, ...) VELMORA_LOG_AT(LOG_LEVEL_CRI, format, ##__VA_ARGS__)

#endif  // VELMORA_COMMON_LOG_H

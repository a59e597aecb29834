// Opening of the log file with creation and size-based rotation into gzip archives. Runs under
// the logger's lock, on the thread that writes the record.
//
// Files, for directory D and name N: the live file D/N (mode 0600), archives D/N.<i>.gz (mode
// 0400, 1 the newest) and the transient compression output D/N.gz.
//
// A rotation compresses the live file first and moves the archives only once gzip ended well
// and the files agree (the output is complete, the live file is gone), so a failing gzip never
// costs an archive: the record then goes into the existing live file, and rotation waits
// (LogRotationRetry.h), with one WARN record saying why, written once the lock is released. An
// output whose live file is gone is never overwritten: the next rotation takes it as archive 1
// first. Rotations of several processes sharing the directory are ordered by an flock on the
// directory. Archives with an index above the count are never touched. gzip runs within a time
// limit that grows with the file (CommandPaths.h): meanwhile every logger, of this process and
// of the others waiting for the directory's lock, waits for it, so a gzip that hangs must not
// hang them for long.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/CommandPaths.h"
#include "common/Common.h"
#include "common/File.h"
#include "common/Log.h"
#include "common/Thread.h"
#include "common/Time.h"
#include "common/Utils.h"

namespace {
const mp_string LOG_PATH_SEPARATOR = "/";

std::string ArchiveName(const std::string& livePath, mp_int64 index)
{
    return livePath + "." + Utils::ToString(static_cast<long long>(index)) + ".gz";
}

// True when `path` is one whole gzip member of `originalSize` bytes: the gzip magic at the start
// and, in the trailer, the original size modulo 2^32 (an output cut short fails). With a
// negative size (not known) the magic and room for a trailer suffice.
bool IsCompleteGzip(const std::string& path, mp_int64 originalSize)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    unsigned char head[2] = {0, 0};
    unsigned char tail[4] = {0, 0, 0, 0};
    struct stat info;
    const off_t smallest = 18;  // header and trailer of an empty member
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= smallest &&
              pread(fd, head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head)) &&
              pread(fd, tail, sizeof(tail), info.st_size - 4) == static_cast<ssize_t>(sizeof(tail));
    (void)close(fd);
    if (!ok || head[0] != 0x1f || head[1] != 0x8b) {
        return false;
    }
    if (originalSize < 0) {
        return true;
    }
    uint32_t stored = static_cast<uint32_t>(tail[0]) | static_cast<uint32_t>(tail[1]) << 8 |
                      static_cast<uint32_t>(tail[2]) << 16 | static_cast<uint32_t>(tail[3]) << 24;
    return stored == static_cast<uint32_t>(static_cast<uint64_t>(originalSize) & 0xFFFFFFFFu);
}

// Size of the file at `path`, or -1 when it cannot be opened.
mp_int64 LiveFileSize(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info;
    mp_int64 size = fstat(fd, &info) == 0 ? static_cast<mp_int64>(info.st_size) : 0;
    (void)close(fd);
    return size;
}

// flock that resumes after signals.
void LockFile(int fd, int operation)
{
    while (flock(fd, operation) != 0 && errno == EINTR) {
    }
}
}  // namespace

CLogger::DirectoryLockScope::DirectoryLockScope(CLogger& logger) : m_logger(logger)
{
    if (m_logger.m_fileName.empty()) {
        return;
    }
    const std::string& directory = m_logger.m_directory;
    int fd = open(directory.empty() ? "/" : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        LockFile(fd, LOCK_SH);
        m_logger.m_directoryLockFd = fd;
    }
}

CLogger::DirectoryLockScope::~DirectoryLockScope()
{
    if (m_logger.m_directoryLockFd >= 0) {
        LockFile(m_logger.m_directoryLockFd, LOCK_UN);
        (void)close(m_logger.m_directoryLockFd);
        m_logger.m_directoryLockFd = -1;
    }
}

FILE* CLogger::OpenLogFile()
{
    // Before Init the path would be "/": nothing to open, create or rotate.
    if (m_fileName.empty()) {
        return nullptr;
    }
    const std::string path = m_directory + LOG_PATH_SEPARATOR + m_fileName;
    mp_int64 size = LiveFileSize(path);
    if (size < 0) {
        if (CreateLogFile(path) != 0) {
            return nullptr;
        }
    } else if (m_rotationRetry.RotationDue(size, m_maxSize.load(std::memory_order_relaxed))) {
        if (RotateIfStillFull(m_directory, m_fileName) == -1) {
            return nullptr;
        }
    }
    return fopen(path.c_str(), "a+e");
}

mp_int32 CLogger::RotateIfStillFull(const std::string& directory, const std::string& name)
{
    // Exclusive while rotating: no other process writes into or rotates the file meanwhile.
    // The upgrade may let another process rotate first, hence the second size test.
    if (m_directoryLockFd >= 0) {
        LockFile(m_directoryLockFd, LOCK_EX);
    }
    const std::string path = directory + LOG_PATH_SEPARATOR + name;
    mp_int32 ret = 0;
    mp_int64 size = LiveFileSize(path);
    if (size < 0) {
        ret = CreateLogFile(path);
    } else if (size >= m_maxSize.load(std::memory_order_relaxed)) {
        ret = SwitchLogFile(directory, name, m_count.load(std::memory_order_relaxed),
                            m_keepTime.load(std::memory_order_relaxed));
    }
    // Back to shared before the record is appended (by whatever file is live then).
    if (m_directoryLockFd >= 0) {
        LockFile(m_directoryLockFd, LOCK_SH);
    }
    return ret;
}

mp_int32 CLogger::CreateLogFile(const std::string& path)
{
    int fd = open(path.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    (void)close(fd);
    (void)Utils::ChmodFile(path, 0600);
    return 0;
}

mp_int32 CLogger::SwitchLogFile(const std::string& directory, const std::string& name, mp_int32 count,
                                mp_int64 keepTime)
{
    const std::string livePath = directory + LOG_PATH_SEPARATOR + name;
    const std::string output = livePath + ".gz";
    // A compression output left by a rotation that could not finish holds records found
    // nowhere else: it becomes archive 1 before gzip would overwrite it.
    if (File::FileExist(output) == 1 && IsCompleteGzip(output, -1)) {
        MoveArchivesUp(livePath, count, keepTime);
        TakeAsArchiveOne(output, livePath);
    }
    if (HandleCurrentLogFile(directory, name) != 0) {
        // Not compressed: every archive stays where it is and the record goes into the
        // existing live file (created again should it be gone).
        return CreateLogFile(livePath);
    }
    MoveArchivesUp(livePath, count, keepTime);
    TakeAsArchiveOne(output, livePath);
    return CreateLogFile(livePath);
}

mp_void CLogger::MoveArchivesUp(const std::string& livePath, mp_int32 count, mp_int64 keepTime)
{
    // 64-bit indexes: index + 1 never overflows, whatever the count.
    for (mp_int64 index = count; index >= 1; --index) {
        // An archive that cannot be handled stays in place; the new archive 1 must still be
        // taken, or the next rotation would overwrite it.
        (void)HandleEachLogFile(ArchiveName(livePath, index), ArchiveName(livePath, index + 1), index,
                                count, keepTime);
    }
}

mp_void CLogger::TakeAsArchiveOne(const std::string& output, const std::string& livePath)
{
    const std::string archive1 = ArchiveName(livePath, 1);
    (void)rename(output.c_str(), archive1.c_str());
    (void)Utils::ChmodFile(archive1, 0400);
}

mp_int32 CLogger::HandleEachLogFile(const std::string& archive, const std::string& next, mp_int64 index,
                                    mp_int64 count, mp_int64 keepTime)
{
    if (File::FileExist(archive) != 1) {
        return 0;
    }
    if (index >= count) {
        (void)File::DelFile(archive);
        return 0;
    }
    mp_time now = 0;
    CMpTime::Now(now);
    mp_time modified = 0;
    if (File::GetlLastModifyTime(archive.c_str(), modified) != 0) {
        return -1;
    }
    if (static_cast<mp_int64>(now) - static_cast<mp_int64>(modified) > keepTime) {
        (void)File::DelFile(archive);
    } else {
        (void)rename(archive.c_str(), next.c_str());
        (void)Utils::ChmodFile(next, 0400);
    }
    return 0;
}

mp_int32 CLogger::HandleCurrentLogFile(const std::string& directory, const std::string& name)
{
    const std::string livePath = directory + LOG_PATH_SEPARATOR + name;
    const std::string output = livePath + ".gz";
    std::string command = "gzip -f -q -9 \"" + livePath + "\"";
    const mp_int64 liveSize = LiveFileSize(livePath);
    std::string why;
    mp_int32 ret = ZipLogFile(command, livePath, liveSize, why);
    // Nothing moves unless gzip ended well and the files agree: the output is one whole gzip
    // member of the live file's size, and the live file is gone (gzip removes it only once the
    // output is complete).
    const bool liveGone = File::FileExist(livePath) != 1;
    if (ret == 0 && liveGone && IsCompleteGzip(output, liveSize)) {
        m_rotationRetry.Succeeded();
        return 0;
    }
    if (ret == 0) {
        why = "gzip ended well, but its output is not the whole log file";
    }
    if (!liveGone) {
        // Refused, not started, killed or failed: the live file still holds every record, and
        // a partial output is worthless.
        (void)File::DelFile(output);
    }
    // With the live file gone, an output is kept: the next rotation takes it as archive 1.
    m_rotationRetry.Failed(liveGone ? 0 : LiveFileSize(livePath), why);
    m_rotationNoteWaiting.store(true, std::memory_order_release);
    return -1;
}

mp_int32 CLogger::ZipLogFile(std::string command, const std::string& path, mp_int64 size, std::string& why)
{
    if (Utils::CheckCmdDelimiter(command) != 0) {
        why = "its path holds a character that is refused in commands";
        return -1;
    }
    // The command text above is what is checked; it runs as an argument vector, without a shell,
    // and within its time limit: a gzip that hangs is ended, and the rotation fails without loss.
    const int limitMs = ost_common::GzipTimeLimitMs(size);
    std::vector<mp_string> argv = {"gzip", "-f", "-q", "-9", path};
    ost_common::CommandResult result;
    if (ost_common::RunCommand(argv, result, nullptr, limitMs) != 0) {
        why = result.timedOut ? "gzip did not end within " + Utils::ToString(limitMs) + " ms"
                              : std::string("gzip could not be started or waited for, or was ended by a signal");
        return -1;
    }
    if (result.exitStatus != 0) {
        why = "gzip ended with exit status " + Utils::ToString(result.exitStatus);
        return -1;
    }
    return 0;
}

mp_void CLogger::WriteRotationNote()
{
    // Every record passes here: the logger's lock is taken only when a failure left a note.
    if (!m_rotationNoteWaiting.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    std::string note;
    {
        LogReentryGuard guard;
        ThreadAutoLock lock(&m_lock);
        note = m_rotationRetry.TakeNote();
    }
    if (!note.empty()) {
        WriteOwnRecord(LOG_LEVEL_WARN, __LINE__, GetFunctionName(__PRETTY_FUNCTION__), "%s", note.c_str());
    }
}

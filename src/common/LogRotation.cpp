// Opening of the log file with creation and size-based rotation into gzip archives.
//
// Files, for directory D and name N: the live file D/N (mode 0600), archives D/N.<i>.gz (mode
// 0400, 1 the newest), the rotation's state file D/N.rotation (LogRotationRetry.h), the full log
// while it is compressed D/N.rotating and its compression output D/N.rotating.gz.
//
// A rotation has two halves, so that no record waits for a gzip. Under the logger's lock and the
// log folder's flock (exclusive), the record that finds the live file full renames it to
// D/N.rotating and creates a new live file, holding the state file's flock meanwhile; its record
// then goes into the new live file, and the locks are let go. Outside every lock, the same
// thread runs gzip, which keeps the full log (within a time limit that grows with the file,
// CommandPaths.h); then, under the folder's flock again, only when gzip ended well and its output
// is whole, it flushes the output, removes the full log, moves the archives up and takes the
// output as archive 1. When gzip failed, the full log is put back in front of
// the records written since (nothing lost, nothing twice), the failure is marked in the state
// file for every process, and one WARN record says why. While the state file is held, no other
// process or thread starts a rotation: their records go on into the live file. What a process
// that ended during its compression left is taken up by the next rotation: a full log that is
// still there is put back, a whole output whose log is gone becomes archive 1, as does a whole
// D/N.gz that earlier versions, which compressed the live file in place, left (whole: gzip -t
// reads it to its end without a fault; the size the state file keeps may be of another rotation,
// one an earlier version made). Either, when not whole, is set aside under another name with a
// WARN record; when it could not be tested, it stays where it is for a later rotation, as does a
// full log that could not be looked at (a failed look is never taken for "absent" or "empty").
// Archives with an index above the count are never touched.
//
// No rename replaces an archive: the archives below the first free name move up from the top,
// each onto a name just freed once the move before it is flushed in the folder, and the walk stops at one that cannot be moved, dropped or looked
// at. A gap that a process ended during the walk left is filled by the next walk, so no archive
// the count keeps is dropped early. When the walk stops, the output keeps its name (the failure
// marked, with a WARN record), and no rotation starts while it or a full log that could not be
// put back stands: the next rotation with the fault gone takes it up.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/DirectorySync.h"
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

enum class GzipLook { AGREES, DISAGREES, FAILED };

// Whether `path` is a file that holds the gzip magic at its start, room for a trailer and, with
// `originalSize` >= 0, that size modulo 2^32 in its trailer. A cheap look: only gzip -t
// (TestGzipStream) tells a whole stream from one cut short whose bytes happen to agree. FAILED
// (`why` says which call) when the file could not be opened, looked at or read: nothing is known
// about it then, and a whole stream must not be taken for a cut one.
GzipLook LookAtGzip(const std::string& path, mp_int64 originalSize, std::string& why)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) {
            return GzipLook::DISAGREES;  // a link: no rotation makes one
        }
        why = "it could not be opened";
        return GzipLook::FAILED;
    }
    unsigned char head[2] = {0, 0};
    unsigned char tail[4] = {0, 0, 0, 0};
    struct stat info;
    const off_t smallest = 18;  // header and trailer of an empty member
    GzipLook look = GzipLook::AGREES;
    if (fstat(fd, &info) != 0) {
        why = "it could not be looked at";
        look = GzipLook::FAILED;
    } else if (!S_ISREG(info.st_mode) || info.st_size < smallest) {
        look = GzipLook::DISAGREES;
    } else if (pread(fd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head)) ||
               pread(fd, tail, sizeof(tail), info.st_size - 4) != static_cast<ssize_t>(sizeof(tail))) {
        why = "it could not be read";
        look = GzipLook::FAILED;
    }
    (void)close(fd);
    if (look != GzipLook::AGREES) {
        return look;
    }
    if (head[0] != 0x1f || head[1] != 0x8b) {
        return GzipLook::DISAGREES;
    }
    if (originalSize < 0) {
        return GzipLook::AGREES;
    }
    uint32_t stored = static_cast<uint32_t>(tail[0]) | static_cast<uint32_t>(tail[1]) << 8 |
                      static_cast<uint32_t>(tail[2]) << 16 | static_cast<uint32_t>(tail[3]) << 24;
    return stored == static_cast<uint32_t>(static_cast<uint64_t>(originalSize) & 0xFFFFFFFFu) ? GzipLook::AGREES
                                                                                                : GzipLook::DISAGREES;
}

// True when the cheap look at `path` agrees (LookAtGzip); a failed look is no agreement.
bool IsCompleteGzip(const std::string& path, mp_int64 originalSize)
{
    std::string why;
    return LookAtGzip(path, originalSize, why) == GzipLook::AGREES;
}

// Size of the file at `path`, or -1 when it cannot be opened.
mp_int64 LiveFileSize(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat info;
    mp_int64 size = fstat(fd, &info) == 0 ? static_cast<mp_int64>(info.st_size) : 0;
    (void)close(fd);
    return size;
}

enum class GzipStreamTest { WHOLE, NOT_WHOLE, UNTESTED };

// Whether the file at `path` (not followed when a link) is a whole gzip stream, read to its end
// by gzip -t through the command runner, within the time limit of a gzip of that size. gzip's
// exit status 1 (an error: cut short, corrupt) or 2 (a warning, such as bytes after the stream)
// gives NOT_WHOLE; one that could not run, was ended at its limit, or gave any other status, and
// a file that could not be opened, looked at or read, give UNTESTED (`why` says which), for
// nothing is known about the file then.
GzipStreamTest TestGzipStream(const std::string& path, std::string& why)
{
    const GzipLook look = LookAtGzip(path, -1, why);
    if (look == GzipLook::DISAGREES) {
        return GzipStreamTest::NOT_WHOLE;
    }
    if (look == GzipLook::FAILED) {
        return GzipStreamTest::UNTESTED;
    }
    const mp_int64 size = LiveFileSize(path);
    const int limitMs = ost_common::GzipTimeLimitMs(size < 0 ? 0 : size);
    std::vector<mp_string> argv = {"gzip", "-t", "-q", "--", path};
    ost_common::CommandResult result;
    if (ost_common::RunCommand(argv, result, nullptr, limitMs) != 0) {
        why = result.timedOut ? "gzip -t did not end within " + Utils::ToString(limitMs) + " ms"
                              : std::string("gzip -t could not be started or waited for, or was ended by a signal");
        return GzipStreamTest::UNTESTED;
    }
    if (result.exitStatus == 0) {
        return GzipStreamTest::WHOLE;
    }
    if (result.exitStatus == 1 || result.exitStatus == 2) {
        return GzipStreamTest::NOT_WHOLE;
    }
    why = "gzip -t ended with exit status " + Utils::ToString(result.exitStatus);
    return GzipStreamTest::UNTESTED;
}

// Adds to `note` that the compressed log at `path` could not be tested (`why`) and keeps its name.
void NoteUntested(const std::string& path, const std::string& why, std::string& note)
{
    note += (note.empty() ? "" : "; ") + path + " could not be tested as a whole compressed log (" + why +
            "): it stays for a later rotation";
}

// flock that resumes after signals.
void LockFile(int fd, int operation)
{
    while (flock(fd, operation) != 0 && errno == EINTR) {
    }
}

enum class NameLook { ABSENT, STANDS, UNKNOWN };

// What lstat says of `path`: something stands there, nothing does (ENOENT), or the look failed.
NameLook LookAtName(const std::string& path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) {
        return NameLook::STANDS;
    }
    return errno == ENOENT ? NameLook::ABSENT : NameLook::UNKNOWN;
}

// True when nothing stands at `path` (lstat says it is missing). A name that cannot be looked at
// counts as taken: a rename onto it could replace records found nowhere else.
bool NameIsFree(const std::string& path)
{
    return LookAtName(path) == NameLook::ABSENT;
}

// The names of one log file's rotation.
struct RotationFiles {
    explicit RotationFiles(const std::string& livePath)
        : live(livePath), state(livePath + ".rotation"), renamed(livePath + ".rotating"), output(renamed + ".gz")
    {
    }
    std::string live;
    std::string state;
    std::string renamed;
    std::string output;
};

// The log folder's flock, exclusive, for the second half of a rotation (no record is being
// written meanwhile). Holds nothing when the folder cannot be opened.
class ExclusiveFolderLock {
public:
    explicit ExclusiveFolderLock(const std::string& directory)
        : m_fd(open(directory.empty() ? "/" : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_fd >= 0) {
            LockFile(m_fd, LOCK_EX);
        }
    }
    ~ExclusiveFolderLock()
    {
        if (m_fd >= 0) {
            LockFile(m_fd, LOCK_UN);
            (void)close(m_fd);
        }
    }
    // Makes the renames done under the lock durable (a power loss keeps the archives' names).
    // True when flushed.
    bool FlushFolder() const { return m_fd >= 0 && fsync(m_fd) == 0; }
    ExclusiveFolderLock(const ExclusiveFolderLock&) = delete;
    ExclusiveFolderLock& operator=(const ExclusiveFolderLock&) = delete;

private:
    int m_fd;
};

mp_int64 NowSeconds()
{
    mp_time now = 0;
    CMpTime::Now(now);
    return static_cast<mp_int64>(now);
}

// Drops the archives 1 to `top` older than `keepTime` and sets `firstFree` to the lowest of those
// indexes at which nothing stands (0: none). False when an archive could not be looked at or
// dropped.
bool DropExpiredArchives(const std::string& livePath, mp_int64 top, mp_int64 keepTime, mp_int64& firstFree)
{
    firstFree = 0;
    for (mp_int64 index = 1; index <= top; ++index) {
        const std::string archive = ArchiveName(livePath, index);
        struct stat info;
        bool free = false;
        if (lstat(archive.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            free = true;
        } else if (NowSeconds() - static_cast<mp_int64>(info.st_mtime) > keepTime) {
            if (unlink(archive.c_str()) != 0 && errno != ENOENT) {
                return false;
            }
            free = true;
        }
        if (free && firstFree == 0) {
            firstFree = index;
        }
    }
    return true;
}

// Appends everything from `from` to the open file `to`; false when a read or write failed.
bool AppendFile(const std::string& from, int to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        return errno == ENOENT;  // no live file: nothing was written since
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < got;) {
            ssize_t put = write(to, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            ok = put > 0;
            done += put > 0 ? put : 0;
        }
        if (!ok) {
            break;
        }
    }
    (void)close(in);
    return ok;
}

// Puts the full log `files.renamed`, which was not compressed, back as the live file, followed by
// the records written into the live file since. `fullLogSize` is its own size when it was renamed
// away (-1: not known). Under the folder's exclusive flock. When the copy or its flush fails, the
// full log is cut back to its own records and stays where it is (taken up by a later rotation):
// no record is lost or written twice. When its size cannot be looked at, it is not touched at
// all: nothing tells its own records from appended ones then. True when it was put back (or no
// full log is there); else `why` says what failed.
bool PutFullLogBack(const RotationFiles& files, mp_int64 fullLogSize, std::string& why)
{
    int fd = open(files.renamed.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        why = "the full log could not be opened to be put back; it stays as " + files.renamed + " for the next rotation";
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        (void)close(fd);
        why = "the full log could not be looked at to be put back; it stays as " + files.renamed +
              " for the next rotation";
        return false;
    }
    off_t ownSize = info.st_size;
    bool ok = true;
    // Longer than when it was renamed: a process ended during its put-back, after part or all of
    // the live file's records were appended. They are in the live file too: cut them off.
    if (fullLogSize >= 0 && fullLogSize < static_cast<mp_int64>(ownSize)) {
        ownSize = static_cast<off_t>(fullLogSize);
        ok = ftruncate(fd, ownSize) == 0;
    }
    // The appended records on disk before the rename makes them the live file's only copy.
    ok = ok && AppendFile(files.live, fd) && fsync(fd) == 0;
    if (!ok) {
        (void)ftruncate(fd, ownSize);
    }
    (void)close(fd);
    if (ok && rename(files.renamed.c_str(), files.live.c_str()) == 0) {
        (void)ost_common::SyncParentDirectory(files.live);
        return true;
    }
    why = "the full log could not be put back; it stays as " + files.renamed + " for the next rotation";
    return false;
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

int CLogger::OpenLogFile()
{
    // Before Init the path would be "/": nothing to open, create or rotate.
    if (m_fileName.empty()) {
        return -1;
    }
    const std::string path = m_directory + LOG_PATH_SEPARATOR + m_fileName;
    mp_int64 size = LiveFileSize(path);
    if (size < 0) {
        if (CreateLogFile(path) != 0) {
            return -1;
        }
    } else if (RotationDue(path, size)) {
        if (RotateIfStillFull(m_directory, m_fileName) == -1) {
            return -1;
        }
    }
    int fd = -1;
    do {
        fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool CLogger::RotationDue(const std::string& livePath, mp_int64 size)
{
    const mp_int64 maxSize = m_maxSize.load(std::memory_order_relaxed);
    if (size < maxSize) {
        return false;
    }
    // Never waits on what stands at the name (a FIFO there would hold every record).
    int fd = open(RotationFiles(livePath).state.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return true;  // no rotation failed yet
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        (void)close(fd);
        return false;  // no state can be kept there: the records go on into the live file
    }
    const bool due = LogRotationRetry::Read(fd).RotationDue(size, maxSize, NowSeconds());
    (void)close(fd);
    return due;
}

mp_int32 CLogger::RotateIfStillFull(const std::string& directory, const std::string& name)
{
    // Exclusive while the file is renamed away: no other process writes into it meanwhile.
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
        ret = StartRotation(path);
    }
    // Back to shared before the record is appended (by whatever file is live then).
    if (m_directoryLockFd >= 0) {
        LockFile(m_directoryLockFd, LOCK_SH);
    }
    return ret;
}

mp_int32 CLogger::StartRotation(const std::string& livePath)
{
    const RotationFiles files(livePath);
    int stateFd = open(files.state.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat stateInfo;
    if (stateFd >= 0 && (fstat(stateFd, &stateInfo) != 0 || !S_ISREG(stateInfo.st_mode))) {
        (void)close(stateFd);
        stateFd = -1;
    }
    if (stateFd < 0) {
        return 0;  // cannot rotate: the record goes into the live file
    }
    // Held: another process or thread compresses now; the record goes into the live file.
    if (flock(stateFd, LOCK_EX | LOCK_NB) != 0) {
        (void)close(stateFd);
        return 0;
    }
    std::string setAsideNote;
    const bool leftoversTaken = TakeUpLeftovers(livePath, stateFd, setAsideNote);
    if (!setAsideNote.empty()) {  // a WARN record, written once the locks are let go
        m_startedRotation.note = setAsideNote;
        m_rotationStarted.store(true, std::memory_order_release);
    }
    const mp_int64 size = LiveFileSize(files.live);
    LogRotationRetry mark = LogRotationRetry::Read(stateFd);
    if (!leftoversTaken) {
        // A full log that could not be put back, or an output that could not become archive 1,
        // is never renamed or compressed over: the records go on into the live file, and the
        // failure is marked so that not every record tries again.
        const std::string note =
            mark.Failed(size < 0 ? 0 : size,
                        "what an earlier rotation left (" + files.renamed + " or " + files.output +
                            ") could not be put back or made archive 1",
                        NowSeconds());
        (void)mark.Write(stateFd);
        if (!note.empty()) {
            m_startedRotation.note += (m_startedRotation.note.empty() ? "" : "; ") + note;
            m_rotationStarted.store(true, std::memory_order_release);
        }
        LockFile(stateFd, LOCK_UN);
        (void)close(stateFd);
        return size < 0 ? CreateLogFile(files.live) : 0;
    }
    // Its size is on disk before the rename, for a put-back that this process might not finish.
    mark.SetFullLogSize(size);
    const bool due = size >= 0 && mark.RotationDue(size, m_maxSize.load(std::memory_order_relaxed), NowSeconds()) &&
                     mark.Write(stateFd);
    if (!due || rename(files.live.c_str(), files.renamed.c_str()) != 0) {
        LockFile(stateFd, LOCK_UN);
        (void)close(stateFd);
        return size < 0 ? CreateLogFile(files.live) : 0;
    }
    m_startedRotation.stateFd = stateFd;
    m_startedRotation.livePath = files.live;
    m_startedRotation.size = size;
    m_rotationStarted.store(true, std::memory_order_release);
    const mp_int32 created = CreateLogFile(files.live);
    FlushLogFolder();
    return created;
}

mp_void CLogger::FlushLogFolder()
{
    // The folder is open while its lock is held; without it there is nothing to flush through.
    if (m_directoryLockFd >= 0) {
        (void)fsync(m_directoryLockFd);
    }
}

bool CLogger::TakeUpLeftovers(const std::string& livePath, int stateFd, std::string& setAsideNote)
{
    const RotationFiles files(livePath);
    const mp_int32 count = m_count.load(std::memory_order_relaxed);
    const mp_int64 keepTime = m_keepTime.load(std::memory_order_relaxed);
    // The compression output of earlier versions, which compressed the live file in place.
    // Not whole, it is set aside (its compression never finished: the live file beside it still
    // holds the records); untested, it stays for a later rotation and keeps none from starting.
    // Anything but a file at that name is no rotation's and is left alone.
    const std::string earlierOutput = livePath + ".gz";
    struct stat earlierInfo;
    if (lstat(earlierOutput.c_str(), &earlierInfo) == 0 && S_ISREG(earlierInfo.st_mode)) {
        std::string why;
        const GzipStreamTest tested = TestGzipStream(earlierOutput, why);
        if (tested == GzipStreamTest::WHOLE) {
            if (MoveArchivesUp(files.live, count, keepTime)) {
                (void)TakeAsArchiveOne(earlierOutput, files.live);
            }
        } else if (tested == GzipStreamTest::NOT_WHOLE) {
            SetAside(earlierOutput, setAsideNote);
        } else {
            NoteUntested(earlierOutput, why, setAsideNote);
        }
        // Its new name on disk before any other rename in the folder, as every rename there is;
        // unflushed, nothing else is renamed now, and no rotation starts.
        if (!ost_common::SyncParentDirectory(earlierOutput)) {
            setAsideNote += (setAsideNote.empty() ? "" : "; ") + std::string("the log folder could not be flushed after ") +
                            earlierOutput + " was taken up; what else was left stays for a later rotation";
            return false;
        }
    }
    struct stat info;
    const bool renamedStands = lstat(files.renamed.c_str(), &info) == 0;
    const bool renamedAbsent = !renamedStands && errno == ENOENT;
    if (renamedStands && S_ISREG(info.st_mode)) {
        // A full log whose compression never finished: any output is partial.
        (void)File::DelFile(files.output);
        std::string why;
        if (!PutFullLogBack(files, LogRotationRetry::Read(stateFd).FullLogSize(), why)) {
            setAsideNote += (setAsideNote.empty() ? "" : "; ") + why;
        }
    } else if (renamedStands || renamedAbsent) {
        if (renamedStands) {
            // No rotation makes anything but a file at that name: it holds none of the log's
            // records, and it would keep every later rotation from starting.
            SetAside(files.renamed, setAsideNote);
        }
        struct stat outputInfo;
        if (lstat(files.output.c_str(), &outputInfo) == 0) {
            // Whether it is whole is read from the output itself, not from the size the state
            // file keeps: a process of an earlier version keeps none when its rotation starts, so
            // the size there may be of another rotation's log.
            std::string why;
            const GzipStreamTest tested = S_ISREG(outputInfo.st_mode) ? TestGzipStream(files.output, why)
                                                                      : GzipStreamTest::NOT_WHOLE;
            if (tested == GzipStreamTest::WHOLE) {
                // Compressed, its log removed, but the archives were never moved: the
                // output holds records found nowhere else.
                if (MoveArchivesUp(files.live, count, keepTime)) {
                    (void)TakeAsArchiveOne(files.output, files.live);
                }
            } else if (tested == GzipStreamTest::NOT_WHOLE) {
                // Cut short with no full log beside it (an earlier version let gzip remove its
                // input before the output was flushed), or not a file: what it holds is kept under another name
                // instead of stopping every later rotation.
                SetAside(files.output, setAsideNote);
            } else {
                // Nothing is known about it: it keeps its name (no rotation starts meanwhile, the
                // failure is marked) and a later rotation tests it again.
                NoteUntested(files.output, why, setAsideNote);
            }
        }
    }
    // What was taken up, set aside or put back is on disk before the live log is renamed: a power
    // cut that kept only that later rename would leave a full log beside an output again, and the
    // take-up of that pair removes the output.
    if (!ost_common::SyncParentDirectory(files.live)) {
        setAsideNote += (setAsideNote.empty() ? "" : "; ") +
                        std::string("the log folder could not be flushed after what a rotation left was taken up; "
                                    "no rotation starts until it can be");
        return false;
    }
    return NameIsFree(files.renamed) && NameIsFree(files.output);
}

void CLogger::SetAside(const std::string& path, std::string& note)
{
    const std::string aside = path + ".set-aside." + Utils::ToString(static_cast<long long>(NowSeconds())) + "." +
                              Utils::ToString(static_cast<long long>(getpid()));
    if (NameIsFree(aside) && rename(path.c_str(), aside.c_str()) == 0) {
        note += (note.empty() ? "" : "; ") + path + " could not be taken up as a log or an archive: set aside as " + aside;
    } else {
        note += (note.empty() ? "" : "; ") + path + " could not be taken up as a log or an archive, nor set aside";
    }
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

bool CLogger::MoveArchivesUp(const std::string& livePath, mp_int32 count, mp_int64 keepTime)
{
    // Only the archives below the first free name move up, from the top down, each onto a name
    // just freed: a gap that a process ended during an earlier walk left is filled first, and
    // the archive at the count is dropped only when no name up to it is free. At the first
    // archive that cannot be moved or dropped (or not even looked at) the walk stops: moving the
    // one below onto it would replace it. Below a count of 1, archive 1 itself is dropped (one
    // archive kept). The names looked at end at the count, at most MAX_LOG_COUNT whoever calls,
    // and 64-bit indexes keep index + 1 from overflowing.
    const mp_int64 kept = count > MAX_LOG_COUNT ? MAX_LOG_COUNT : count;
    const mp_int64 top = kept < 1 ? 1 : kept;
    mp_int64 firstFree = 0;
    if (!DropExpiredArchives(livePath, top, keepTime, firstFree)) {
        return false;
    }
    for (mp_int64 index = firstFree > 0 ? firstFree - 1 : top; index >= 1; --index) {
        if (!HandleEachLogFile(ArchiveName(livePath, index), ArchiveName(livePath, index + 1), index, kept,
                               keepTime)) {
            return false;
        }
    }
    return true;
}

// Flushes the file at `path` (not followed when a link): gzip does not flush its output, and a
// rename must not publish bytes that a power loss would take back. True when flushed.
static bool FlushFileAt(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    const bool flushed = fsync(fd) == 0;
    return close(fd) == 0 && flushed;
}

// After a whole compression with the full log kept: flushes the output and its name, then removes
// the full log and flushes that. True when the full log is gone; else `why` says what failed and
// the full log stands (the output is then not to be kept).
static bool KeepOnlyTheOutput(const RotationFiles& files, const ExclusiveFolderLock& folderLock, std::string& why)
{
    if (!FlushFileAt(files.output) || !folderLock.FlushFolder()) {
        why = "gzip ended well, but its output could not be flushed";
        return false;
    }
    if (unlink(files.renamed.c_str()) != 0 && errno != ENOENT) {
        why = "gzip ended well, but the full log could not be removed after it";
        return false;
    }
    // Not flushed, the removal may come back after a power loss: the next rotation then finds
    // both and puts the full log back, so nothing is lost or kept twice either way.
    (void)folderLock.FlushFolder();
    return true;
}

bool CLogger::TakeAsArchiveOne(const std::string& output, const std::string& livePath)
{
    const std::string archive1 = ArchiveName(livePath, 1);
    if (!FlushFileAt(output) || rename(output.c_str(), archive1.c_str()) != 0) {
        return false;
    }
    (void)Utils::ChmodFile(archive1, 0400);
    return true;
}

bool CLogger::HandleEachLogFile(const std::string& archive, const std::string& next, mp_int64 index,
                                mp_int64 count, mp_int64 keepTime)
{
    struct stat info;
    if (lstat(archive.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    const mp_int64 age = NowSeconds() - static_cast<mp_int64>(info.st_mtime);
    if (index >= count || age > keepTime) {
        return unlink(archive.c_str()) == 0 || errno == ENOENT;
    }
    if (rename(archive.c_str(), next.c_str()) != 0) {
        return false;
    }
    (void)Utils::ChmodFile(next, 0400);
    // On disk before the next rename onto the name just freed: a power loss could otherwise keep
    // that one without this one, and the archive moved up would be lost. Unflushed, the walk stops.
    return ost_common::SyncParentDirectory(next);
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
    // -k: gzip keeps the full log. It removes its input before its output is flushed, so the
    // rotation removes the full log itself, once the output is on disk (KeepOnlyTheOutput).
    std::vector<mp_string> argv = {"gzip", "-k", "-f", "-q", "-9", path};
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

mp_void CLogger::FinishStartedRotation()
{
    // Every record passes here: the logger's lock is taken only when a rotation was started.
    if (!m_rotationStarted.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    StartedRotation started;
    {
        ThreadAutoLock lock(&m_lock);
        started = m_startedRotation;
        m_startedRotation = StartedRotation();
    }
    if (!started.note.empty()) {  // a rotation that could not start since what was left stands
        WriteOwnRecord(LOG_LEVEL_WARN, __LINE__, GetFunctionName(__PRETTY_FUNCTION__), "%s", started.note.c_str());
    }
    if (started.stateFd < 0) {
        return;
    }
    const RotationFiles files(started.livePath);
    std::string why;
    const mp_int32 zipped = ZipLogFile("gzip -k -f -q -9 \"" + files.renamed + "\"", files.renamed, started.size, why);
    std::string note;
    {
        const std::string::size_type slash = files.live.rfind('/');
        ExclusiveFolderLock folderLock(slash == std::string::npos ? std::string() : files.live.substr(0, slash));
        LogRotationRetry mark = LogRotationRetry::Read(started.stateFd);
        // Nothing moves unless gzip ended well and the files agree: the output is one whole
        // gzip member of the full log's size, flushed with its name, and only then is the full
        // log removed (and that removal flushed). Until then the full log is the copy a power
        // loss keeps; after it, the output is.
        const bool whole = zipped == 0 && IsCompleteGzip(files.output, started.size);
        // A failed look at the full log tells nothing of it: taken for gone, its output would
        // become archive 1 beside it and the next rotation would put it back (its records kept
        // twice); taken for there, a put-back could cut it. Nothing is finished now.
        const NameLook renamedLook = LookAtName(files.renamed);
        bool renamedGone = renamedLook == NameLook::ABSENT;
        if (whole && renamedLook == NameLook::STANDS) {
            renamedGone = KeepOnlyTheOutput(files, folderLock, why);
        }
        const bool agree = whole && renamedGone;
        const bool movedUp = agree && MoveArchivesUp(files.live, m_count.load(std::memory_order_relaxed),
                                                     m_keepTime.load(std::memory_order_relaxed));
        if (movedUp && TakeAsArchiveOne(files.output, files.live)) {
            mark.Succeeded();
        } else if (agree) {
            // An archive could not be moved up or dropped, or the output not flushed or renamed:
            // the output keeps its name, and the next rotation takes it up (no archive is
            // replaced by it).
            const mp_int64 liveSize = LiveFileSize(files.live);
            note = mark.Failed(liveSize < 0 ? 0 : liveSize,
                               (movedUp ? "the archives were moved up, but the compressed log could not be flushed "
                                          "or renamed to archive 1; it stays as "
                                        : "the archives could not be moved up; the compressed log stays as ") +
                                   files.output + " for the next rotation",
                               NowSeconds());
        } else {
            if (zipped == 0 && !whole) {
                why = "gzip ended well, but its output is not the whole log file";
            }
            if (renamedLook == NameLook::UNKNOWN) {
                why += (why.empty() ? "" : "; ") + std::string("the full log ") + files.renamed +
                       " could not be looked at; it and the compressed log stay for the next rotation";
            } else if (!renamedGone) {
                // Refused, not started, killed, failed or ended at its limit: the full log still
                // holds its records, and a partial output is worthless.
                (void)File::DelFile(files.output);
                std::string putBackWhy;
                if (!PutFullLogBack(files, mark.FullLogSize(), putBackWhy)) {
                    why += (why.empty() ? "" : "; ") + putBackWhy;
                }
            }
            // With the full log gone, an output is kept: the next rotation reads it through and
            // takes it as archive 1 when it is a whole gzip stream, else sets it aside.
            const mp_int64 liveSize = LiveFileSize(files.live);
            note = mark.Failed(liveSize < 0 ? 0 : liveSize, why, NowSeconds());
        }
        (void)folderLock.FlushFolder();
        (void)mark.Write(started.stateFd);
    }
    LockFile(started.stateFd, LOCK_UN);
    (void)close(started.stateFd);
    if (!note.empty()) {
        WriteOwnRecord(LOG_LEVEL_WARN, __LINE__, GetFunctionName(__PRETTY_FUNCTION__), "%s", note.c_str());
    }
}

void CLogger::LockDescriptor(int fd, int operation)
{
    LockFile(fd, operation);
}

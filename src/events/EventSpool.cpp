// The event spool's files and its one add operation (see EventSpool.h).
#include "events/EventSpool.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <mutex>
#include <set>
#include <vector>
#include <cstring>

#include "base/FileReplace.h"
#include "common/DirectorySync.h"
#include "base/FolderListing.h"
#include "common/Log.h"
#include "base/TestSeams.h"
#include "common/WholeIo.h"
#include "ost/sts_status.h"

namespace event_spool {

const char* const SEQ_FILE_NAME = "seq.dat";
const char* const SEQ_LOCK_FILE_NAME = "seq.lock";

namespace {

// Numbers taken in one add when the one chosen turns out to be in use (a writer that locked a
// seq.dat removed meanwhile, a file of the number's name that is no regular file).
const int MAX_NUMBER_ATTEMPTS = 16;

// Stores of seq.dat a writer makes at most to show the highest number given out, when another
// writer got in beside it (a lock file removed by hand).
const int MAX_SETTLE_STORES = 16;

bool HighWaterMark(const std::string& dir, sts_evseqno_v11_t atMost, sts_evseqno_v11_t* mark);
bool RaiseHighWaterMark(const std::string& dir, sts_evseqno_v11_t n, sts_evseqno_v11_t mark, bool* stands);
bool MarkCovers(const std::string& dir, sts_evseqno_v11_t n, sts_evseqno_v11_t mark);
void RemoveDeadWritersTemporaries(const std::string& dir);

// The highest number that lies near `n`: anything beyond it is a stray.
sts_evseqno_v11_t StrayBound(sts_evseqno_v11_t n)
{
    return n > UINT64_MAX - STRAY_NUMBER_DISTANCE ? UINT64_MAX : n + STRAY_NUMBER_DISTANCE;
}

// True the first time this process meets the stray `path`: a stray stays on disk and every later
// add meets it again, so it is named once rather than at every add.
bool FirstMeetingOfStray(const std::string& path)
{
    static std::mutex lock;
    static std::set<std::string> named;
    std::lock_guard<std::mutex> hold(lock);
    return named.insert(path).second;
}

void RunAddStep(AddStep step)
{
    void (*call)(int) = GetTestSeams().atEventAddStep.load();
    if (call != nullptr) {
        call(static_cast<int>(step));
    }
}

// Flushes a record or payload file's bytes, so that the number that seq.dat shows next survives
// a crash with them.
bool FlushEventFile(int fd)
{
    if (GetTestSeams().failEventFileFlush.load()) {
        errno = EIO;
        return false;
    }
    int rc;
    do {
        rc = fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Writes all of `length` bytes to a file and flushes them; `exclusive`: the file must not exist
// yet (a number of the spool is never written over). A file this call created and could not
// fill or flush is removed; a file that was there already is never touched (*existed is set,
// when not null).
bool WriteWholeFile(const std::string& path, const void* data, size_t length, bool exclusive,
                    bool* existed = nullptr)
{
    if (existed != nullptr) {
        *existed = false;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (exclusive ? O_EXCL : 0);
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (existed != nullptr && errno == EEXIST) {
            *existed = true;
        }
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!exclusive && ftruncate(fd, 0) != 0)) {
        close(fd);  // a FIFO or device of that name is no event file, and is left as it is
        return false;
    }
    bool ok = ost_common::PwriteWhole(fd, data, length, 0) && FlushEventFile(fd);
    if (close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
        (void)unlink(path.c_str());  // a half-written file never stays behind
    }
    return ok;
}

// Reads exactly `length` bytes from the start of a regular file: 0, -1 when it is not there or
// is no regular file (a link, FIFO or device is never followed or waited on), 1 when it is
// shorter, -2 when it is there but cannot be read now (too many open files, an I/O error).
int ReadWholeFile(const std::string& path, void* data, size_t length)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == ENOTDIR ? -1 : -2;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    char* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            return -2;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == length ? 0 : 1;
}

// Reads a sequence file: true with 0 when it is missing or empty, true with its number when
// it holds 8 bytes; false (ERR record) when it is short, unreadable, no regular file or holds
// the one invalid number, which no writer may take as 0.
bool ReadSeqFile(const std::string& path, sts_evseqno_v11_t* seq)
{
    *seq = 0;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;  // not written yet: no event yet
        }
        LOGGER_ERR("Sequence file cannot be opened, %s, errno %d", path.c_str(), errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOGGER_ERR("Sequence file %s is no regular file", path.c_str());
        close(fd);
        return false;
    }
    unsigned char bytes[sizeof(sts_evseqno_v11_t)];
    ssize_t done = ost_common::PreadWhole(fd, bytes, sizeof(bytes), 0);
    int error = errno;
    close(fd);
    if (done < 0) {
        LOGGER_ERR("Sequence file cannot be read, errno %d", error);  // never taken for "no event yet"
        return false;
    }
    if (done == 0) {
        return true;  // emptied: no event yet (the high-water mark and the files on disk decide)
    }
    if (done != static_cast<ssize_t>(sizeof(bytes))) {
        LOGGER_ERR("Sequence file is short, %d bytes", static_cast<int>(done));
        return false;
    }
    std::memcpy(seq, bytes, sizeof(bytes));
    if (*seq == UINT64_MAX) {
        LOGGER_ERR("Sequence file holds no valid number");  // no add ever stores it
        *seq = 0;
        return false;
    }
    return true;
}

}  // namespace

std::string SeqPath(const std::string& dir)
{
    return dir + SEQ_FILE_NAME;
}

std::string RecordPath(const std::string& dir, sts_evseqno_v11_t n)
{
    return dir + std::to_string(n) + ".evt";
}

std::string PayloadPath(const std::string& dir, sts_evseqno_v11_t n)
{
    return dir + std::to_string(n) + ".pld";
}

std::string SeqLockPath(const std::string& dir)
{
    return dir + SEQ_LOCK_FILE_NAME;
}

namespace {

const char* const HIGH_WATER_PREFIX = "seq.high.";

std::string HighWaterPath(const std::string& dir, sts_evseqno_v11_t n)
{
    return dir + HIGH_WATER_PREFIX + std::to_string(n);
}

const char* const STAGED_SUFFIX = ".staged";
const char* const TEMPORARY_PREFIX = "seq.dat.tmp";

std::string StagedPath(const std::string& dir, sts_evseqno_v11_t n)
{
    return dir + std::to_string(n) + STAGED_SUFFIX;
}

// The suffix of this writer's temporary seq.dat: its own, so that a writer that got in beside
// it (a lock file removed by hand) never removes or renames it.
std::string TemporarySuffix()
{
    return ".tmp." + std::to_string(getpid()) + "." + std::to_string(syscall(SYS_gettid));
}

}  // namespace

SeqFileLock::SeqFileLock(const std::string& dir) : m_dir(dir), m_lock(SeqLockPath(dir), true)
{
    // The lock lives on a file of its own, which no writer ever replaces: seq.dat is replaced
    // through a rename at every add, and a lock on a file that no longer bears the name
    // excludes nobody. The file locked is the one bearing the name now (NamedLockFile.h).
    struct stat st;
    if (m_lock.Held() && lstat(SeqLockPath(dir).c_str(), &st) == 0) {
        m_lockDevice = st.st_dev;
        m_lockInode = st.st_ino;
    }
}

bool SeqFileLock::StillExcludes() const
{
    struct stat st;
    return lstat(SeqLockPath(m_dir).c_str(), &st) == 0 && st.st_dev == m_lockDevice && st.st_ino == m_lockInode;
}

bool SeqFileLock::Read(sts_evseqno_v11_t* seq) const
{
    *seq = 0;
    if (!Held()) {
        return false;
    }
    return ReadSeqFile(SeqPath(m_dir), seq);
}

bool SeqFileLock::Write(sts_evseqno_v11_t seq) const
{
    sts_evseqno_v11_t mark = 0;
    if (!HighWaterMark(m_dir, StrayBound(seq), &mark)) {
        return false;  // a mark missed could be taken for none: the store waits for a whole listing
    }
    return Write(seq, mark);
}

// Puts `seq` into seq.dat unless it holds a higher number already (a writer that got in beside
// this one), which is kept; a stray far beyond `seq` is replaced. True when seq.dat holds `seq` or
// a higher number.
bool SeqFileLock::StoreOnce(sts_evseqno_v11_t seq) const
{
    sts_evseqno_v11_t current = 0;
    const bool readable = ReadSeqFile(SeqPath(m_dir), &current);
    RunAddStep(AddStep::SequenceRead);
    if (readable && current > seq && current <= StrayBound(seq)) {
        LOGGER_WARN("Sequence file %s holds %llu already, above %llu; it is kept", SeqPath(m_dir).c_str(),
                    static_cast<unsigned long long>(current), static_cast<unsigned long long>(seq));
        return true;
    }
    unsigned char bytes[sizeof(sts_evseqno_v11_t)];
    std::memcpy(bytes, &seq, sizeof(bytes));
    if (velmora::ReplaceFileWhole(SeqPath(m_dir), bytes, sizeof(bytes), TemporarySuffix().c_str())) {
        return true;
    }
    // Only the folder's flush may have failed after the rename, or another writer stored a
    // higher number meanwhile: readers then see the number already and may have delivered its
    // event, which must not be taken back.
    const int error = errno;
    sts_evseqno_v11_t now = 0;
    if (!ReadSeqFile(SeqPath(m_dir), &now) || now < seq || now > StrayBound(seq)) {
        errno = error;
        return false;
    }
    LOGGER_WARN("Sequence file %s holds %llu, but its store of %llu failed or its folder could not be flushed, errno %d",
                SeqPath(m_dir).c_str(), static_cast<unsigned long long>(now), static_cast<unsigned long long>(seq),
                error);
    return true;
}

bool SeqFileLock::Write(sts_evseqno_v11_t seq, sts_evseqno_v11_t mark) const
{
    if (!Held() || GetTestSeams().failSeqWrites.load()) {
        return false;
    }
    // The mark first: once seq.dat shows a number, the mark keeps it given out, whatever another
    // writer that got in beside this one then stores. Without a mark that covers it, a number
    // shown in seq.dat could be given out again once seq.dat is emptied or set back: not stored.
    bool markStands = false;
    const bool markAlone = RaiseHighWaterMark(m_dir, seq, mark, &markStands);
    if (!markStands && !MarkCovers(m_dir, seq, mark)) {
        // A writer that got in beside this one (a lock file removed by hand) and stored a higher
        // number raised its mark first: readers may have had this event, which then stands.
        sts_evseqno_v11_t now = 0;
        if (ReadSeqFile(SeqPath(m_dir), &now) && now >= seq && now <= StrayBound(seq)) {
            return true;
        }
        LOGGER_ERR("No high-water mark of spool %s covers %llu; the number is not stored", m_dir.c_str(),
                   static_cast<unsigned long long>(seq));
        return false;
    }
    bool stored = StoreOnce(seq);
    struct stat raised;
    if (markAlone && (seq == 0 || lstat(HighWaterPath(m_dir, seq).c_str(), &raised) == 0) && StillExcludes()) {
        return stored;
    }
    // Another writer got in beside this one (the lock file was removed by hand, or the mark was
    // raised past `seq` meanwhile): its store and this one may have crossed, so seq.dat may show
    // less than was given out. Show the highest number given out before returning.
    for (int attempt = 0; attempt < MAX_SETTLE_STORES; ++attempt) {
        sts_evseqno_v11_t markNow = 0;
        if (!HighWaterMark(m_dir, StrayBound(seq), &markNow)) {
            continue;  // the highest number given out is unknown: look again
        }
        const sts_evseqno_v11_t high = std::max(seq, markNow);
        sts_evseqno_v11_t now = 0;
        if (ReadSeqFile(SeqPath(m_dir), &now) && now >= high && now <= StrayBound(high)) {
            return stored || now >= seq;
        }
        LOGGER_WARN("Sequence file %s shows %llu below the %llu given out (another writer got in beside this one); "
                    "it is raised", SeqPath(m_dir).c_str(), static_cast<unsigned long long>(now),
                    static_cast<unsigned long long>(high));
        stored = StoreOnce(high) || stored;
    }
    return stored;
}

sts_evseqno_v11_t ReadSeqNumber(const std::string& dir)
{
    // seq.dat is only ever replaced whole through a rename, so a reader sees the old or the new
    // number without a lock, and never creates a file.
    sts_evseqno_v11_t seq = 0;
    if (!ReadSeqFile(SeqPath(dir), &seq)) {
        return 0;
    }
    return seq;
}

void EnsureSeqFile(const std::string& dir)
{
    SeqFileLock lock(dir);
    sts_evseqno_v11_t seq = 0;
    if (lock.Held() && lock.Read(&seq) && seq == 0) {
        (void)lock.Write(0);  // an empty file becomes 8 zero bytes; 0 over 0 changes nothing
    }
}

int ReadEvent(const std::string& dir, sts_evseqno_v11_t n, sts_event_v11_t* event, bool* readableLater)
{
    std::string path = RecordPath(dir, n);
    int rc = ReadWholeFile(path, event, sizeof(*event));
    if (readableLater != nullptr) {
        *readableLater = rc == -2;
    }
    if (rc == -2) {
        // The reader decides how long it stays at the number and records it (UnreadableRecordHold).
        LOGGER_DBG("The read of event record %s failed", path.c_str());
        return STS_EINVAL;
    }
    if (rc < 0) {
        LOGGER_DBG("EventServer::ReadEvent m_evPath %s, file open failed", path.c_str());
        return STS_EINVAL;
    }
    if (rc > 0) {
        LOGGER_DBG("EventServer::ReadEvent Not OK %s", path.c_str());
        return STS_EINVAL;
    }
    LOGGER_DBG("ReadEvent EventServer OK, %s", path.c_str());
    return STS_EOK;
}

int WriteEvent(const std::string& dir, sts_evseqno_v11_t n, const sts_event_v11_t* event)
{
    std::string path = RecordPath(dir, n);
    LOGGER_DBG("EventServer::WriteEvent m_evPath %s", path.c_str());
    return WriteWholeFile(path, event, sizeof(*event), false) ? STS_EOK : STS_EINVAL;
}

int ReadEventPayload(const std::string& dir, sts_evseqno_v11_t n, size_t length, void* payload)
{
    std::string path = PayloadPath(dir, n);
    LOGGER_INFO("EventServer::ReadEventPayload m_evPath %s, len%d", path.c_str(),
                static_cast<int>(length));
    int rc = ReadWholeFile(path, payload, length);
    if (rc < 0) {
        LOGGER_INFO("EventServer::ReadEventPayload file open failed %s", path.c_str());
        return STS_EINVAL;
    }
    if (rc > 0) {
        LOGGER_INFO("EventServer::ReadEventPayload Not OK %s", path.c_str());
        return STS_EINVAL;
    }
    return STS_EOK;
}

int WriteEventPayload(const std::string& dir, sts_evseqno_v11_t n, size_t length,
                      const void* payload)
{
    std::string path = PayloadPath(dir, n);
    LOGGER_DBG("EventServer::WriteEventPayload m_evPath %s", path.c_str());
    return WriteWholeFile(path, payload, length, false) ? STS_EOK : STS_EINVAL;
}

namespace {

// The number of a spool file name "<prefix><n><suffix>" (decimal, no leading zeros, no sign).
// Works on the bytes of the name without copying them: a writer looks at every name of the spool.
bool ParseNumberedName(const char* name, size_t length, const char* prefix, const char* suffix,
                       sts_evseqno_v11_t* n)
{
    const size_t prefixLength = std::strlen(prefix);
    const size_t suffixLength = std::strlen(suffix);
    if (length <= prefixLength + suffixLength || std::memcmp(name, prefix, prefixLength) != 0 ||
        std::memcmp(name + length - suffixLength, suffix, suffixLength) != 0) {
        return false;
    }
    const char* first = name + prefixLength;
    const size_t digits = length - prefixLength - suffixLength;
    if (digits > 20 || (digits > 1 && first[0] == '0')) {
        return false;
    }
    sts_evseqno_v11_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        char c = first[i];
        if (c < '0' || c > '9') {
            return false;
        }
        sts_evseqno_v11_t digit = static_cast<sts_evseqno_v11_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *n = value;
    return true;
}


// A directory entry that is a regular file (not a link, folder or anything else).
bool IsRegularEntry(int folderFd, const struct dirent& entry)
{
    if (entry.d_type != DT_UNKNOWN) {
        return entry.d_type == DT_REG;
    }
    struct stat st;
    return fstatat(folderFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The highest high-water mark of the spool at most `atMost` into *highest (0 when there is
// none). With `pruneBelow`, the regular mark files below it are removed. False (WARN record) when
// the folder cannot be listed to its end: a mark missed could lower the number a writer takes
// for the last one given out, so nothing is concluded and nothing removed.
bool ScanHighWaterMarks(const std::string& dir, sts_evseqno_v11_t atMost, sts_evseqno_v11_t* highest,
                        sts_evseqno_v11_t pruneBelow = 0)
{
    *highest = 0;
    sts_evseqno_v11_t found = 0;
    std::vector<sts_evseqno_v11_t> lower;
    const bool whole = velmora::VisitFolder(dir, [&](int folderFd, const struct dirent& entry) {
        sts_evseqno_v11_t n = 0;
        if (ParseNumberedName(entry.d_name, std::strlen(entry.d_name), HIGH_WATER_PREFIX, "", &n) &&
            IsRegularEntry(folderFd, entry)) {
            if (n <= atMost) {
                found = std::max(found, n);
            }
            if (n < pruneBelow) {
                lower.push_back(n);
            }
        }
        return velmora::Listing::Next;
    });
    if (!whole) {
        LOGGER_WARN("Event spool %s cannot be listed, errno %d: its high-water mark is unknown", dir.c_str(), errno);
        return false;
    }
    for (sts_evseqno_v11_t n : lower) {
        (void)unlink(HighWaterPath(dir, n).c_str());
    }
    *highest = found;
    return true;
}

bool HighWaterMark(const std::string& dir, sts_evseqno_v11_t atMost, sts_evseqno_v11_t* mark)
{
    return ScanHighWaterMarks(dir, atMost, mark);
}

// Raises the spool's high-water mark to `n` (never lowers it): the empty file "seq.high.<n>",
// renamed from the mark `mark` the caller found, so that the mark survives whatever befalls
// seq.dat. Where no file could be renamed, a new one is created and, once it stands as a regular
// file, the lower ones are removed (a higher one, another writer's or a stray, stays). True when the mark was renamed from the
// caller's (no other writer raised it meanwhile); false when it was created, failed, or the
// caller's mark was at or above `n` already. *stands: a regular mark file of `n` or above (the
// caller's) is in place.
bool RaiseHighWaterMark(const std::string& dir, sts_evseqno_v11_t n, sts_evseqno_v11_t mark, bool* stands)
{
    *stands = mark >= n;
    if (mark >= n) {
        return mark == n;
    }
    const std::string raised = HighWaterPath(dir, n);
    // Never over an entry of that name: a link or FIFO planted there since the add looked stays
    // (the creation below then fails on it, as on a file system without the no-replace rename).
    const bool renamed = mark != 0 && renameat2(AT_FDCWD, HighWaterPath(dir, mark).c_str(), AT_FDCWD,
                                                raised.c_str(), RENAME_NOREPLACE) == 0;
    bool ok = renamed;
    if (!ok) {
        int fd = open(raised.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            ok = true;
        } else if (errno == EEXIST) {
            struct stat st;  // another writer's mark counts; a folder or link of that name does not
            ok = lstat(raised.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            if (!ok) {
                errno = EEXIST;
            }
        }
        // The lower marks go only once the new one stands: until then they keep the numbers given out.
        sts_evseqno_v11_t ignored = 0;
        if (ok) {
            (void)ScanHighWaterMarks(dir, UINT64_MAX, &ignored, n);
        }
    }
    *stands = ok;
    if (!ok || !ost_common::SyncParentDirectory(raised)) {
        LOGGER_WARN("The high-water mark of spool %s cannot be raised to %llu, errno %d", dir.c_str(),
                    static_cast<unsigned long long>(n), errno);
    }
    return renamed;
}

// True when a mark file of `n`, or a higher one (another writer's), stands as a regular file
// near `mark`, the mark the writer found: one far beyond it is a stray, which the writer's own
// scan set aside and the next add sets aside again, so it keeps no number given out.
bool MarkCovers(const std::string& dir, sts_evseqno_v11_t n, sts_evseqno_v11_t mark)
{
    struct stat st;
    if (lstat(HighWaterPath(dir, n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return true;
    }
    sts_evseqno_v11_t highest = 0;
    return HighWaterMark(dir, StrayBound(mark), &highest) && highest >= n;
}

// True when something that is no regular file (a folder, link, FIFO) bears the name of the mark
// of `n`: that mark could never be raised, so n is passed over and the entry left as it is.
bool ForeignEntryAtMark(const std::string& dir, sts_evseqno_v11_t n)
{
    struct stat st;
    return lstat(HighWaterPath(dir, n).c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Removes the temporary seq.dat files of writers that no longer run (killed between creating
// and renaming one) and the one of the former fixed name; nothing when the folder cannot be
// listed to its end (they wait for the next add).
void RemoveDeadWritersTemporaries(const std::string& dir)
{
    const size_t prefixLength = std::strlen(TEMPORARY_PREFIX);
    std::vector<std::string> dead;
    const bool whole = velmora::VisitFolder(dir, [&](int, const struct dirent& entry) {
        const char* name = entry.d_name;
        if (std::strncmp(name, TEMPORARY_PREFIX, prefixLength) != 0) {
            return velmora::Listing::Next;
        }
        unsigned long pid = 0;
        unsigned long thread = 0;
        char extra = 0;
        const bool former = name[prefixLength] == '\0';
        const bool named = std::sscanf(name + prefixLength, ".%lu.%lu%c", &pid, &thread, &extra) == 2 && pid != 0 &&
                           pid <= static_cast<unsigned long>(INT32_MAX);
        if (former || (named && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
            dead.push_back(name);
        }
        return velmora::Listing::Next;
    });
    if (!whole) {
        return;
    }
    for (const std::string& name : dead) {
        (void)unlink((dir + name).c_str());  // a link goes, never followed
    }
}

}  // namespace

bool ParseRecordName(const std::string& name, sts_evseqno_v11_t* n)
{
    return ParseNumberedName(name.data(), name.size(), "", ".evt", n);
}

bool HighestNumberOnDisk(const std::string& dir, sts_evseqno_v11_t known, sts_evseqno_v11_t* highest)
{
    *highest = 0;
    sts_evseqno_v11_t found = 0;
    const sts_evseqno_v11_t bound = StrayBound(known);
    const bool whole = velmora::VisitFolder(dir, [&](int folderFd, const struct dirent& entry) {
        sts_evseqno_v11_t n = 0;
        const size_t length = std::strlen(entry.d_name);
        if (!(ParseNumberedName(entry.d_name, length, "", ".evt", &n) ||
              ParseNumberedName(entry.d_name, length, "", ".pld", &n) ||
              ParseNumberedName(entry.d_name, length, "", STAGED_SUFFIX, &n)) ||
            n <= found || !IsRegularEntry(folderFd, entry)) {
            return velmora::Listing::Next;
        }
        if (n > bound) {
            LOGGER_WARN("Spool file %s%s is far beyond the spool's numbers (%llu) and is not taken for one",
                        dir.c_str(), entry.d_name, static_cast<unsigned long long>(known));
            return velmora::Listing::Next;
        }
        found = n;
        return velmora::Listing::Next;
    });
    if (!whole) {
        LOGGER_WARN("Event spool %s cannot be listed, errno %d: its highest number on disk is unknown", dir.c_str(),
                    errno);
        return false;
    }
    *highest = found;
    return true;
}

namespace {

// One listing of the spool: the record numbers in (n, last] and the highest mark. False when the
// folder cannot be read to its end.
bool ListRecordsAndMark(const std::string& dir, sts_evseqno_v11_t n, sts_evseqno_v11_t last,
                        std::vector<sts_evseqno_v11_t>* records, sts_evseqno_v11_t* mark)
{
    records->clear();
    *mark = 0;
    const bool whole = velmora::VisitFolder(dir, [&](int, const struct dirent& entry) {
        sts_evseqno_v11_t named = 0;
        const size_t length = std::strlen(entry.d_name);
        if (ParseNumberedName(entry.d_name, length, "", ".evt", &named)) {
            if (named > n && named <= last) {
                records->push_back(named);
            }
        } else if (ParseNumberedName(entry.d_name, length, HIGH_WATER_PREFIX, "", &named)) {
            *mark = std::max(*mark, named);
        }
        return velmora::Listing::Next;
    });
    if (!whole) {
        LOGGER_WARN("Event spool %s could not be listed to its end, errno %d; its readers stay at %llu", dir.c_str(),
                    errno, static_cast<unsigned long long>(n));
    }
    return whole;
}

}  // namespace

bool NextRecordAfter(const std::string& dir, sts_evseqno_v11_t n, sts_evseqno_v11_t last, sts_evseqno_v11_t* next)
{
    // The mark comes from a first listing and the records from a second one. A writer names its
    // record before it raises the mark, so every record up to the mark seen first was there
    // before the second listing began, and that listing shows it: a record created while a
    // single listing ran may be missed by it while the raised mark is seen.
    std::vector<sts_evseqno_v11_t> records;
    sts_evseqno_v11_t mark = 0;
    sts_evseqno_v11_t ignored = 0;
    if (!ListRecordsAndMark(dir, n, last, &records, &mark) || !ListRecordsAndMark(dir, n, last, &records, &ignored)) {
        return false;
    }
    // Every number up to the mark was given out, so none of them gets a record later; one above
    // the mark may, once a damaged seq.dat is set right.
    const sts_evseqno_v11_t limit = mark != 0 ? std::min(last, mark) : last;
    if (mark == 0 && limit > StrayBound(n)) {
        // A seq.dat far beyond the reader and no mark seen (one being renamed while it was
        // listed): a damaged seq.dat proves nothing about the numbers between, so the reader
        // stays and looks again at its next pass. A mark, once seen, bounds the reader as it is.
        *next = n;
        return true;
    }
    sts_evseqno_v11_t best = limit < n ? n : limit + 1;
    for (sts_evseqno_v11_t named : records) {
        if (named <= limit && named < best) {
            best = named;
        }
    }
    // The reader's read of n came before these listings: a record of n named since then (its
    // writer raised the mark just after) is read again rather than passed over. A record of n
    // that is there but damaged (not a whole regular record) is passed over as before.
    // A look at it that fails for another reason than its absence proves nothing: the reader stays.
    struct stat st;
    if (best > n) {
        const bool looked = lstat(RecordPath(dir, n).c_str(), &st) == 0;
        if ((looked && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == sizeof(sts_event_v11_t)) ||
            (!looked && errno != ENOENT)) {
            best = n;
        }
    }
    *next = best;
    return true;
}

std::vector<sts_evseqno_v11_t> StagedEvents(const std::string& dir)
{
    std::vector<sts_evseqno_v11_t> staged;
    const bool whole = velmora::VisitFolder(dir, [&](int, const struct dirent& entry) {
        sts_evseqno_v11_t n = 0;
        if (ParseNumberedName(entry.d_name, std::strlen(entry.d_name), "", STAGED_SUFFIX, &n)) {
            staged.push_back(n);
        }
        return velmora::Listing::Next;
    });
    if (!whole) {
        if (errno != ENOENT) {
            LOGGER_WARN("Event spool %s cannot be listed, errno %d: its staged records wait", dir.c_str(), errno);
        }
        return {};
    }
    std::sort(staged.begin(), staged.end());
    return staged;
}

bool IsStaged(const std::string& dir, sts_evseqno_v11_t n)
{
    struct stat st;
    return lstat(StagedPath(dir, n).c_str(), &st) == 0;
}

void RemoveStagedEvent(const std::string& dir, sts_evseqno_v11_t n)
{
    LOGGER_WARN("Event %llu of spool %s was staged by a writer that did not end its add; it is removed",
                static_cast<unsigned long long>(n), dir.c_str());
    DelEventPayload(dir, n);
    (void)unlink(StagedPath(dir, n).c_str());
}

LeftEvent PublishLeftEvent(const std::string& dir, sts_evseqno_v11_t n)
{
    SeqFileLock lock(dir);
    sts_evseqno_v11_t stored = 0;
    if (!lock.Held() || !lock.Read(&stored)) {
        return LeftEvent::NotStored;
    }
    sts_evseqno_v11_t mark = 0;
    if (!HighWaterMark(dir, StrayBound(n), &mark)) {
        return LeftEvent::NotStored;
    }
    struct stat st;
    const bool recorded = lstat(RecordPath(dir, n).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (stored >= n && stored <= StrayBound(n)) {
        return LeftEvent::Shown;
    }
    if (!recorded) {
        return mark >= n ? LeftEvent::Shown : LeftEvent::Missing;
    }
    LOGGER_WARN("Event %llu of spool %s was added by a writer that did not store its number; it is shown now",
                static_cast<unsigned long long>(n), dir.c_str());
    return lock.Write(n, mark) ? LeftEvent::Shown : LeftEvent::NotStored;
}

void DelEvent(const std::string& dir, sts_evseqno_v11_t n)
{
    std::string path = RecordPath(dir, n);
    LOGGER_INFO("EventServer::DelEvent m_evPath %s", path.c_str());
    (void)unlink(path.c_str());
}

void DelEventPayload(const std::string& dir, sts_evseqno_v11_t n)
{
    std::string path = PayloadPath(dir, n);
    LOGGER_INFO("EventServer::DelEventPayload m_evPath %s", path.c_str());
    (void)unlink(path.c_str());
}

namespace {

// The name an event is known by in the log: its operation name (status events carry the name
// of the operation they report), with bytes that are no printable text shown as "?", since a
// replicated record comes from the peer.
std::string EventName(const sts_event_v11_t* event)
{
    std::string name(event->op_name.op_name, strnlen(event->op_name.op_name, sizeof(event->op_name.op_name)));
    for (char& c : name) {
        if (c < 0x20 || c > 0x7e) {
            c = '?';
        }
    }
    return name;
}

void LogLostEvent(const std::string& dir, const sts_event_v11_t* event, sts_evseqno_v11_t n, const char* why)
{
    LOGGER_ERR("Event \"%s\" (type %d, number %llu) was not added to the spool %s: %s",
               EventName(event).c_str(), static_cast<int>(event->event_type),
               static_cast<unsigned long long>(n), dir.c_str(), why);
}

// The last number given out into *last, under the writers' lock: seq.dat's, unless the
// high-water mark or the files on disk show more, with strays set aside. *mark receives the mark
// that counts. False when the spool cannot be listed to its end: the last number is then unknown
// and none may be given out.
bool LastNumberGivenOut(const std::string& dir, sts_evseqno_v11_t stored, sts_evseqno_v11_t* mark,
                        sts_evseqno_v11_t* last)
{
    // A sequence file that is missing, emptied or older than the spool would hand out a number
    // that was given out before: the high-water mark and the records and payloads on disk decide
    // then. A sequence file that agrees with the mark needs no scan of the records: one beyond it
    // (a writer killed before it stored its number) is found by the exclusive creation of the
    // next number. The highest mark decides (a lower mark file may be left beside it, so the one
    // named like seq.dat's number proves nothing), unless it or seq.dat lies far beyond the
    // other: that one is a stray, as a file far beyond both is.
    const sts_evseqno_v11_t inFile = stored;
    if (!HighWaterMark(dir, UINT64_MAX, mark)) {
        return false;
    }
    // With no seq.dat (0) the bound is that of a new spool: a spool reaches a mark that far only
    // through more events than it can ever hold, so such a mark is a stray as well.
    if (*mark > StrayBound(stored)) {
        if (FirstMeetingOfStray(HighWaterPath(dir, *mark))) {
            LOGGER_WARN("High-water mark %s%s%llu is far beyond the spool's numbers (%llu) and is not taken for one",
                        dir.c_str(), HIGH_WATER_PREFIX, static_cast<unsigned long long>(*mark),
                        static_cast<unsigned long long>(stored));
        }
        if (!HighWaterMark(dir, StrayBound(stored), mark)) {
            return false;
        }
    } else if (*mark != 0 && stored > StrayBound(*mark)) {
        LOGGER_WARN("Sequence file %s holds %llu, far beyond the high-water mark %llu; it is not taken for a number",
                    SeqPath(dir).c_str(), static_cast<unsigned long long>(stored),
                    static_cast<unsigned long long>(*mark));
        stored = 0;
    }
    *last = std::max(stored, *mark);
    if (stored == 0 || *mark != stored) {
        sts_evseqno_v11_t onDisk = 0;
        if (!HighestNumberOnDisk(dir, *last, &onDisk)) {
            return false;
        }
        *last = std::max(*last, onDisk);
        RemoveDeadWritersTemporaries(dir);  // a writer killed in its store may have left one
    }
    if (*last > stored) {
        LOGGER_ERR("Sequence file %s holds %llu (missing, empty, behind or stray) but numbers up to %llu were "
                   "given out; numbering continues at %llu",
                   SeqPath(dir).c_str(), static_cast<unsigned long long>(inFile),
                   static_cast<unsigned long long>(*last), static_cast<unsigned long long>(*last + 1));
    }
    return true;
}

// After number `taken` turned out to be in use: the last number in use into *last (at least
// `taken`), so that the next one is free. False when the spool cannot be listed to its end.
bool NextFreeAfter(const std::string& dir, sts_evseqno_v11_t taken, sts_evseqno_v11_t* last)
{
    sts_evseqno_v11_t onDisk = 0;
    if (!HighestNumberOnDisk(dir, taken, &onDisk)) {
        return false;
    }
    *last = std::max(taken, onDisk);
    return true;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Shows the record of a confirmed add under its name: renamed from its staged name, never over
// a file, and the folder flushed so that the name survives a crash with the number stored next.
bool NameStagedRecord(const std::string& dir, sts_evseqno_v11_t n)
{
    const std::string record = RecordPath(dir, n);
    if (renameat2(AT_FDCWD, StagedPath(dir, n).c_str(), AT_FDCWD, record.c_str(), RENAME_NOREPLACE) != 0) {
        LOGGER_ERR("Staged event %llu of spool %s cannot be named, errno %d", static_cast<unsigned long long>(n),
                   dir.c_str(), errno);
        return false;
    }
    if (!ost_common::SyncParentDirectory(record)) {
        LOGGER_WARN("Folder of event %s cannot be flushed, errno %d", record.c_str(), errno);
    }
    RunAddStep(AddStep::RecordNamed);
    return true;
}

int AddEvent(const std::string& dir, sts_event_v11_t* event, const void* payload, sts_evseqno_v11_t* taken,
             bool keepVersion, const ConfirmAdd* confirm)
{
    if (taken != nullptr) {
        *taken = 0;
    }
    SeqFileLock lock(dir);
    sts_evseqno_v11_t stored = 0;
    if (!lock.Held() || !lock.Read(&stored)) {
        LogLostEvent(dir, event, 0, "the sequence file cannot be used");
        return STS_EINVAL;
    }
    sts_evseqno_v11_t mark = 0;
    sts_evseqno_v11_t last = 0;
    if (!LastNumberGivenOut(dir, stored, &mark, &last)) {
        LogLostEvent(dir, event, 0, "the spool cannot be listed, so the last number given out is unknown");
        return STS_EINVAL;
    }
    bool existed = false;
    bool recordWritten = false;
    sts_evseqno_v11_t n = 0;
    for (int attempt = 0;; ++attempt) {
        if (last >= UINT64_MAX - 1) {
            LOGGER_ERR("Sequence number exhausted, %s", dir.c_str());
            LogLostEvent(dir, event, 0, "no number is left");
            return STS_EINVAL;
        }
        n = last + 1;
        if (ForeignEntryAtMark(dir, n)) {
            LOGGER_WARN("%s is no regular file and is left alone; number %llu, whose mark it names, is passed over",
                        HighWaterPath(dir, n).c_str(), static_cast<unsigned long long>(n));
            if (attempt + 1 < MAX_NUMBER_ATTEMPTS) {
                last = n;
                continue;
            }
            LogLostEvent(dir, event, n, "the names of the marks of the next numbers are held by foreign entries");
            return STS_EINVAL;
        }
        if (taken != nullptr) {
            *taken = n;
        }
        if (payload != nullptr) {
            if (!WriteWholeFile(PayloadPath(dir, n), payload, static_cast<size_t>(event->payload_length), true,
                                &existed)) {
                if (existed && attempt + 1 < MAX_NUMBER_ATTEMPTS) {
                    if (!NextFreeAfter(dir, n, &last)) {  // taken meanwhile: the next free one
                        LogLostEvent(dir, event, n, "its number is in use and the spool cannot be listed");
                        return STS_EINVAL;
                    }
                    continue;
                }
                LogLostEvent(dir, event, n, existed ? "its payload file exists already" : "its payload cannot be written");
                return STS_EINVAL;
            }
            LOGGER_DBG("AddEvent");
        }
        if (!keepVersion) {
            event->version = 11;
        }
        event->ev_seqno = n;
        LOGGER_DBG("AddEvent, seqno %d", static_cast<int>(n));
        const std::string recordPath = confirm != nullptr ? StagedPath(dir, n) : RecordPath(dir, n);
        LOGGER_DBG("EventServer::WriteEvent m_evPath %s", recordPath.c_str());
        if ((payload == nullptr && Exists(PayloadPath(dir, n))) || Exists(StagedPath(dir, n)) ||
            (confirm != nullptr && Exists(RecordPath(dir, n)))) {
            // Left by a writer killed before it stored n: n is in use all the same.
            recordWritten = false;
            existed = true;
        } else {
            recordWritten = WriteWholeFile(recordPath, event, sizeof(*event), true, &existed);
        }
        if (!recordWritten && existed && attempt + 1 < MAX_NUMBER_ATTEMPTS) {
            if (payload != nullptr) {
                DelEventPayload(dir, n);  // ours, written just now
            }
            if (!NextFreeAfter(dir, n, &last)) {
                LogLostEvent(dir, event, n, "its number is in use and the spool cannot be listed");
                return STS_EINVAL;
            }
            continue;
        }
        break;
    }
    if (!recordWritten) {
        LogLostEvent(dir, event, n, existed ? "its record file exists already" : "its record cannot be written");
        if (payload != nullptr) {
            DelEventPayload(dir, n);  // the number is used up without a record: nothing of it stays
        }
    } else {
        RunAddStep(AddStep::FilesFlushed);
    }
    bool stagedKept = false;  // with its payload, beside a note that may stand
    if (recordWritten && confirm != nullptr) {
        const Confirmation confirmation = (*confirm)(n);
        if (confirmation == Confirmation::MayStand) {
            // A note that may stand beside no record would tell the caller the event was added.
            LogLostEvent(dir, event, n, "it cannot be noted as added; its staged record stays beside the note");
            recordWritten = false;
            stagedKept = true;
        } else if (confirmation == Confirmation::NotNoted) {
            LogLostEvent(dir, event, n, "it cannot be noted as added");
            (void)unlink(StagedPath(dir, n).c_str());
            DelEventPayload(dir, n);
            recordWritten = false;
        } else {
            RunAddStep(AddStep::Confirmed);
            if (!NameStagedRecord(dir, n)) {
                // Noted but not shown: the caller finds the note beside the staged record.
                LogLostEvent(dir, event, n, "its staged record cannot be named");
                return STS_EINVAL;
            }
        }
    }
    LOGGER_DBG("WriteSeqNumber EventServer, %s, seq,%d", SeqPath(dir).c_str(), static_cast<int>(n));
    if (!lock.Write(n, mark)) {
        LOGGER_ERR("Store sequence number failed, %s, seq %d", dir.c_str(), static_cast<int>(n));
        if (recordWritten && confirm != nullptr) {
            // Noted already: the record goes back to its staged name, where the caller finds it
            // beside the note, and nobody shows it meanwhile.
            LogLostEvent(dir, event, n, "its number cannot be stored");
            if (rename(RecordPath(dir, n).c_str(), StagedPath(dir, n).c_str()) != 0) {
                DelEvent(dir, n);
            }
            return STS_EINVAL;
        }
        if (recordWritten) {
            LogLostEvent(dir, event, n, "its number cannot be stored");
            DelEvent(dir, n);
        }
        if (payload != nullptr && !stagedKept) {
            DelEventPayload(dir, n);
        }
        return STS_EINVAL;
    }
    if (recordWritten) {
        RunAddStep(AddStep::NumberStored);
    }
    return recordWritten ? STS_EOK : STS_EINVAL;
}

}  // namespace

int ReserveSpoolNumber(const std::string& dir, sts_evseqno_v11_t* taken)
{
    *taken = 0;
    SeqFileLock lock(dir);
    sts_evseqno_v11_t stored = 0;
    sts_evseqno_v11_t mark = 0;
    sts_evseqno_v11_t last = 0;
    if (!lock.Held() || !lock.Read(&stored) || !LastNumberGivenOut(dir, stored, &mark, &last)) {
        LOGGER_ERR("No number can be taken from the event spool %s", dir.c_str());
        return STS_EINVAL;
    }
    for (int attempt = 0; attempt < MAX_NUMBER_ATTEMPTS; ++attempt) {
        if (last >= UINT64_MAX - 1) {
            break;
        }
        const sts_evseqno_v11_t n = last + 1;
        if (ForeignEntryAtMark(dir, n) || Exists(RecordPath(dir, n)) || Exists(PayloadPath(dir, n)) ||
            Exists(StagedPath(dir, n))) {
            // Left by a writer killed before it stored n, or a foreign entry: n is in use.
            if (!NextFreeAfter(dir, n, &last)) {
                break;
            }
            last = std::max(last, n);
            continue;
        }
        if (!lock.Write(n, mark)) {
            LOGGER_ERR("Number %llu of the event spool %s cannot be stored", static_cast<unsigned long long>(n),
                       dir.c_str());
            return STS_EINVAL;
        }
        RunAddStep(AddStep::NumberStored);
        *taken = n;
        return STS_EOK;
    }
    LOGGER_ERR("No free number is left in the event spool %s", dir.c_str());
    return STS_EINVAL;
}

int AddSpoolEvent(const std::string& dir, sts_event_v11_t* event, const void* payload,
                  sts_evseqno_v11_t* taken, bool keepVersion)
{
    return AddEvent(dir, event, payload, taken, keepVersion, nullptr);
}

int AddConfirmedSpoolEvent(const std::string& dir, sts_event_v11_t* event, const void* payload,
                           sts_evseqno_v11_t* taken, const ConfirmAdd& confirm)
{
    if (payload == nullptr) {
        if (taken != nullptr) {
            *taken = 0;
        }
        LogLostEvent(dir, event, 0, "a confirmed add needs a payload");
        return STS_EINVAL;
    }
    return AddEvent(dir, event, payload, taken, true, &confirm);
}

}  // namespace event_spool

// The event spool's files and its one add operation (see EventSpool.h).
#include "events/EventSpool.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <vector>
#include <cstring>

#include "base/FileReplace.h"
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

sts_evseqno_v11_t HighWaterMark(const std::string& dir);
void RaiseHighWaterMark(const std::string& dir, sts_evseqno_v11_t n, sts_evseqno_v11_t mark);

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
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (existed != nullptr && errno == EEXIST) {
            *existed = true;
        }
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

// Reads exactly `length` bytes from the start of a file: 0, -1 when it cannot be opened, 1 when
// it is shorter.
int ReadWholeFile(const std::string& path, void* data, size_t length)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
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

SeqFileLock::SeqFileLock(const std::string& dir) : m_dir(dir), m_lock(SeqLockPath(dir), true)
{
    // The lock lives on a file of its own, which no writer ever replaces: seq.dat is replaced
    // through a rename at every add, and a lock on a file that no longer bears the name
    // excludes nobody.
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
    return Write(seq, HighWaterMark(m_dir));
}

bool SeqFileLock::Write(sts_evseqno_v11_t seq, sts_evseqno_v11_t mark) const
{
    if (!Held() || GetTestSeams().failSeqWrites.load()) {
        return false;
    }
    // A writer that got in while this one held a lock file removed by hand may have stored a
    // higher number: going back would hide its event from every reader.
    sts_evseqno_v11_t current = 0;
    if (ReadSeqFile(SeqPath(m_dir), &current) && current > seq) {
        LOGGER_WARN("Sequence file %s holds %llu already, above %llu; it is kept", SeqPath(m_dir).c_str(),
                    static_cast<unsigned long long>(current), static_cast<unsigned long long>(seq));
    } else {
        unsigned char bytes[sizeof(sts_evseqno_v11_t)];
        std::memcpy(bytes, &seq, sizeof(bytes));
        if (!velmora::ReplaceFileWhole(SeqPath(m_dir), bytes, sizeof(bytes))) {
            // Only the folder's flush may have failed after the rename: readers then see the
            // number already and may have delivered its event, which must not be taken back.
            sts_evseqno_v11_t now = 0;
            if (!ReadSeqFile(SeqPath(m_dir), &now) || now != seq) {
                return false;
            }
            LOGGER_WARN("Sequence file %s holds %llu, but its folder could not be flushed, errno %d",
                        SeqPath(m_dir).c_str(), static_cast<unsigned long long>(seq), errno);
        }
    }
    RaiseHighWaterMark(m_dir, seq, mark);
    return true;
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

int ReadEvent(const std::string& dir, sts_evseqno_v11_t n, sts_event_v11_t* event)
{
    std::string path = RecordPath(dir, n);
    int rc = ReadWholeFile(path, event, sizeof(*event));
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

const char* const HIGH_WATER_PREFIX = "seq.high.";

std::string HighWaterPath(const std::string& dir, sts_evseqno_v11_t n)
{
    return dir + HIGH_WATER_PREFIX + std::to_string(n);
}

// A directory entry that is a regular file (not a link, folder or anything else).
bool IsRegularEntry(DIR* d, const struct dirent* entry)
{
    if (entry->d_type != DT_UNKNOWN) {
        return entry->d_type == DT_REG;
    }
    struct stat st;
    return fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The highest high-water mark of the spool (0 when there is none). With `prune`, the regular
// mark files below it are removed, so that only the highest stays.
sts_evseqno_v11_t ScanHighWaterMarks(const std::string& dir, bool prune)
{
    sts_evseqno_v11_t highest = 0;
    std::vector<sts_evseqno_v11_t> marks;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return highest;
    }
    while (struct dirent* entry = readdir(d)) {
        sts_evseqno_v11_t n = 0;
        if (ParseNumberedName(entry->d_name, std::strlen(entry->d_name), HIGH_WATER_PREFIX, "", &n) &&
            IsRegularEntry(d, entry)) {
            highest = std::max(highest, n);
            if (prune) {
                marks.push_back(n);
            }
        }
    }
    closedir(d);
    for (sts_evseqno_v11_t n : marks) {
        if (n < highest) {
            (void)unlink(HighWaterPath(dir, n).c_str());
        }
    }
    return highest;
}

sts_evseqno_v11_t HighWaterMark(const std::string& dir)
{
    return ScanHighWaterMarks(dir, false);
}

// Raises the spool's high-water mark to `n` (never lowers it): the empty file "seq.high.<n>",
// renamed from the mark `mark` the caller found, so that the mark survives whatever befalls
// seq.dat. Where no file could be renamed, a new one is created and the lower ones are removed,
// so that an older mark never stays beside it.
void RaiseHighWaterMark(const std::string& dir, sts_evseqno_v11_t n, sts_evseqno_v11_t mark)
{
    if (mark >= n) {
        return;
    }
    const std::string raised = HighWaterPath(dir, n);
    bool ok = mark != 0 && rename(HighWaterPath(dir, mark).c_str(), raised.c_str()) == 0;
    if (!ok) {
        int fd = open(raised.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        ok = fd >= 0 || errno == EEXIST;
        if (fd >= 0) {
            close(fd);
        }
        (void)ScanHighWaterMarks(dir, true);
    }
    if (!ok || !velmora::SyncParentDirectory(raised)) {
        LOGGER_WARN("The high-water mark of spool %s cannot be raised to %llu, errno %d", dir.c_str(),
                    static_cast<unsigned long long>(n), errno);
    }
}

}  // namespace

bool ParseRecordName(const std::string& name, sts_evseqno_v11_t* n)
{
    return ParseNumberedName(name.data(), name.size(), "", ".evt", n);
}

sts_evseqno_v11_t HighestNumberOnDisk(const std::string& dir, sts_evseqno_v11_t known)
{
    sts_evseqno_v11_t highest = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return highest;
    }
    const sts_evseqno_v11_t bound = known > UINT64_MAX - STRAY_NUMBER_DISTANCE ? UINT64_MAX : known + STRAY_NUMBER_DISTANCE;
    while (struct dirent* entry = readdir(d)) {
        sts_evseqno_v11_t n = 0;
        const size_t length = std::strlen(entry->d_name);
        if (!(ParseNumberedName(entry->d_name, length, "", ".evt", &n) ||
              ParseNumberedName(entry->d_name, length, "", ".pld", &n)) ||
            n <= highest || !IsRegularEntry(d, entry)) {
            continue;
        }
        if (n > bound) {
            LOGGER_WARN("Spool file %s%s is far beyond the spool's numbers (%llu) and is not taken for one",
                        dir.c_str(), entry->d_name, static_cast<unsigned long long>(known));
            continue;
        }
        highest = n;
    }
    closedir(d);
    return highest;
}

sts_evseqno_v11_t NextRecordAtOrAfter(const std::string& dir, sts_evseqno_v11_t from,
                                      sts_evseqno_v11_t last)
{
    sts_evseqno_v11_t best = last + 1;  // wraps to 0 for the largest last, as documented
    bool found = false;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return best;
    }
    while (struct dirent* entry = readdir(d)) {
        sts_evseqno_v11_t n = 0;
        if (ParseRecordName(entry->d_name, &n) && n >= from && n <= last &&
            (!found || n < best)) {
            best = n;
            found = true;
        }
    }
    closedir(d);
    return best;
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

}  // namespace

int AddSpoolEvent(const std::string& dir, sts_event_v11_t* event, const void* payload,
                  sts_evseqno_v11_t* taken, bool keepVersion)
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
    // A sequence file that is missing, emptied or older than the spool would hand out a number
    // that was given out before: the high-water mark and the records and payloads on disk decide
    // then. Numbers far beyond both are stray files, not events. A sequence file that agrees with
    // the mark needs no scan of the records: one beyond it (a writer killed before it stored its
    // number) is found by the exclusive creation below. The highest mark always decides (a lower mark file may be left beside it, so the one
    // named like seq.dat's number proves nothing); the records and payloads are scanned only when
    // seq.dat disagrees with it.
    const sts_evseqno_v11_t mark = HighWaterMark(dir);
    sts_evseqno_v11_t last = std::max(stored, mark);
    if (stored == 0 || mark != stored) {
        last = std::max(last, HighestNumberOnDisk(dir, last));
    }
    if (last > stored) {
        LOGGER_ERR("Sequence file %s holds %llu (missing, empty or behind) but numbers up to %llu were given out; "
                   "numbering continues at %llu",
                   SeqPath(dir).c_str(), static_cast<unsigned long long>(stored),
                   static_cast<unsigned long long>(last), static_cast<unsigned long long>(last + 1));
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
        if (taken != nullptr) {
            *taken = n;
        }
        if (payload != nullptr) {
            if (!WriteWholeFile(PayloadPath(dir, n), payload, static_cast<size_t>(event->payload_length), true,
                                &existed)) {
                if (existed && attempt + 1 < MAX_NUMBER_ATTEMPTS) {
                    last = std::max(n, HighestNumberOnDisk(dir, n));  // taken meanwhile: the next free one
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
        const std::string recordPath = RecordPath(dir, n);
        LOGGER_DBG("EventServer::WriteEvent m_evPath %s", recordPath.c_str());
        struct stat leftover;
        if (payload == nullptr && lstat(PayloadPath(dir, n).c_str(), &leftover) == 0) {
            // A payload of a writer killed before it stored n: n is in use all the same.
            recordWritten = false;
            existed = true;
        } else {
            recordWritten = WriteWholeFile(recordPath, event, sizeof(*event), true, &existed);
        }
        if (!recordWritten && existed && attempt + 1 < MAX_NUMBER_ATTEMPTS) {
            if (payload != nullptr) {
                DelEventPayload(dir, n);  // ours, written just now
            }
            last = std::max(n, HighestNumberOnDisk(dir, n));
            continue;
        }
        break;
    }
    if (!recordWritten) {
        LogLostEvent(dir, event, n, existed ? "its record file exists already" : "its record cannot be written");
        if (payload != nullptr) {
            DelEventPayload(dir, n);  // the number is used up without a record: nothing of it stays
        }
    }
    LOGGER_DBG("WriteSeqNumber EventServer, %s, seq,%d", SeqPath(dir).c_str(), static_cast<int>(n));
    if (!lock.Write(n, mark)) {
        LOGGER_ERR("Store sequence number failed, %s, seq %d", dir.c_str(), static_cast<int>(n));
        if (recordWritten) {
            LogLostEvent(dir, event, n, "its number cannot be stored");
            DelEvent(dir, n);
        }
        if (payload != nullptr) {
            DelEventPayload(dir, n);
        }
        return STS_EINVAL;
    }
    return recordWritten ? STS_EOK : STS_EINVAL;
}

}  // namespace event_spool

// Reading the event sets of an LSU's event directory (see ReplicatedEventFiles.h).
#include "replication/ReplicatedEventFiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/Common.h"
#include "common/NameCheck.h"
#include "common/ProductConstants.h"
#include "replication/ReplicationEventLayout.h"
#include "base/FolderListing.h"
#include "base/ShareAccess.h"
#include "common/Log.h"

namespace replication_event {

namespace {

const size_t MAX_SEQUENCE_DIGITS = 20;

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsDecimal(const std::string& text)
{
    if (text.empty() || text.size() > MAX_SEQUENCE_DIGITS) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

uint64_t ReadU64(const std::vector<unsigned char>& bytes, size_t offset)
{
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// Oldest first; for equal times the name that sorts last comes first.
bool TakenBefore(const Marker& a, const Marker& b)
{
    if (a.mtime.tv_sec != b.mtime.tv_sec) {
        return a.mtime.tv_sec < b.mtime.tv_sec;
    }
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) {
        return a.mtime.tv_nsec < b.mtime.tv_nsec;
    }
    return a.name > b.name;
}

// "<host>_<lsu>_<digits>" with a plain address, a plain name and 1 to 20 decimal digits.
bool IsSetBase(const std::string& stem)
{
    // The host is an address (no "_"), the LSU name may hold "_", the number none.
    size_t firstSep = stem.find('_');
    size_t lastSep = stem.rfind('_');
    if (firstSep == std::string::npos || lastSep == firstSep) {
        return false;
    }
    std::string host = stem.substr(0, firstSep);
    std::string lsu = stem.substr(firstSep + 1, lastSep - firstSep - 1);
    std::string sequence = stem.substr(lastSep + 1);
    return ost_common::IsSafeAddress(host) && ost_common::IsSafeName(lsu) && IsDecimal(sequence);
}

bool EntryExists(int dirFd, const std::string& name)
{
    struct stat st;
    return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// True only when the entry is known not to be there: an entry that cannot be examined (an I/O
// error) may well be there.
bool EntryAbsent(int dirFd, const std::string& name)
{
    struct stat st;
    return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// The directory at `directory` on the share, open for a listing (nullptr when it cannot be).
DIR* OpenListing(const std::string& directory)
{
    int dirFd = share::OpenPath(directory, O_RDONLY | O_DIRECTORY);
    if (dirFd < 0) {
        return nullptr;
    }
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
    }
    return dir;
}

}  // namespace

const char* MarkerSuffix(MarkerKind kind)
{
    return kind == MarkerKind::Complete ? TARGET_COMPLETE_FILE_SUFFIX.c_str()
                                        : TARGET_AIR_FILE_SUFFIX.c_str();
}

bool ParseMarkerName(const std::string& name, MarkerKind kind, std::string* base)
{
    const std::string suffix = MarkerSuffix(kind);
    if (name.size() > NAME_MAX || !EndsWith(name, suffix)) {
        return false;
    }
    std::string stem = name.substr(0, name.size() - suffix.size());
    if (!IsSetBase(stem)) {
        return false;
    }
    if (base != nullptr) {
        *base = stem;
    }
    return true;
}

bool ListMarkers(const std::string& directory, MarkerKind kind, std::vector<Marker>* markers,
                 std::vector<std::string>* refused)
{
    markers->clear();
    if (refused != nullptr) {
        refused->clear();
    }
    DIR* dir = OpenListing(directory);
    if (dir == nullptr) {
        return false;
    }
    const std::string suffix = MarkerSuffix(kind);
    std::vector<std::pair<std::string, int>> waiting;  // markers that could not be examined, errno
    const bool whole = velmora::VisitEntries(dir, [&](int dirFd, const struct dirent& entry) {
        std::string name = entry.d_name;
        if (!EndsWith(name, suffix)) {
            return velmora::Listing::Next;
        }
        Marker marker;
        struct stat st;
        const bool wellNamed = ParseMarkerName(name, kind, &marker.base);
        if (wellNamed && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return velmora::Listing::Next;  // taken or removed since it was listed
            }
            waiting.emplace_back(name, errno);  // it may well be a good marker: never set aside
            return velmora::Listing::Next;
        }
        if (!wellNamed || !S_ISREG(st.st_mode)) {
            if (refused != nullptr) {
                refused->push_back(name);
            }
            return velmora::Listing::Next;
        }
        marker.name = name;
        marker.mtime = st.st_mtim;
        markers->push_back(marker);
        return velmora::Listing::Next;
    });
    const int error = errno;
    closedir(dir);
    if (!whole) {
        // A part of the sets taken now would put a later set before an earlier one.
        LOGGER_WARN("Event directory %s cannot be listed whole, errno %d: its sets wait for the next refresh",
                    directory.c_str(), error);
        markers->clear();
        if (refused != nullptr) {
            refused->clear();
        }
        return false;
    }
    // A marker that cannot be examined (its time is unknown) keeps its set waiting; it must not
    // keep the other sets waiting too, which it would for good were the failure lasting. The
    // order then holds only among the sets that could be examined.
    for (const auto& marker : waiting) {
        LOGGER_WARN("Marker %s%s cannot be examined, errno %d: its set waits for the next refresh",
                    directory.c_str(), marker.first.c_str(), marker.second);
    }
    std::sort(markers->begin(), markers->end(), TakenBefore);
    return true;
}

size_t SetAsideRefusedMarker(const std::string& directory, const std::string& name, MarkerKind kind)
{
    const std::string suffix = MarkerSuffix(kind);
    if (!EndsWith(name, suffix) || name.find('/') != std::string::npos) {
        return 0;
    }
    int dirFd = share::OpenPath(directory, O_RDONLY | O_DIRECTORY);
    if (dirFd < 0) {
        return 0;
    }
    const std::string stem = name.substr(0, name.size() - suffix.size());
    size_t renamed = 0;
    // Record and payload first, the marker last, as the source sends them, each rename flushed
    // before the next: a crash keeps each rename or not on its own, and must never keep the
    // marker's set aside without its record's and payload's. When a rename or its flush fails,
    // the rest stay under their names: the marker keeps the set listed, and the next refresh
    // sets aside what is still there (a record with no marker would pass for a set still
    // arriving).
    for (const std::string& entry : {stem + TARGET_EVENT_FILE_SUFFIX, stem + TARGET_PAYLOAD_FILE_SUFFIX, name}) {
        const std::string aside = entry + ".bad";
        if (aside.size() > NAME_MAX || !EntryExists(dirFd, entry)) {
            continue;
        }
        if (renameat(dirFd, entry.c_str(), dirFd, aside.c_str()) != 0) {
            LOGGER_ERR("Failed to rename %s%s aside, errno %d: the rest of its set waits for the next refresh",
                       directory.c_str(), entry.c_str(), errno);
            break;
        }
        ++renamed;
        if (fsync(dirFd) != 0) {
            LOGGER_WARN("Cannot flush event directory %s after renaming %s aside, errno %d: the rest of its "
                        "set waits for the next refresh", directory.c_str(), entry.c_str(), errno);
            break;
        }
    }
    close(dirFd);
    return renamed;
}

size_t RemoveIncompleteSets(const std::string& directory, time_t now, time_t age)
{
    DIR* dir = OpenListing(directory);
    if (dir == nullptr) {
        return 0;
    }
    std::vector<std::string> stale;
    const std::string suffixes[] = {TARGET_EVENT_FILE_SUFFIX, TARGET_PAYLOAD_FILE_SUFFIX};
    const bool whole = velmora::VisitEntries(dir, [&](int dirFd, const struct dirent& entry) {
        const std::string name = entry.d_name;
        for (const std::string& suffix : suffixes) {
            if (!EndsWith(name, suffix)) {
                continue;
            }
            const std::string stem = name.substr(0, name.size() - suffix.size());
            struct stat st;
            if (!IsSetBase(stem) || !EntryAbsent(dirFd, stem + TARGET_COMPLETE_FILE_SUFFIX) ||
                !EntryAbsent(dirFd, stem + TARGET_AIR_FILE_SUFFIX) ||
                fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                st.st_mtime > now - age) {
                continue;
            }
            stale.push_back(name);
        }
        return velmora::Listing::Next;
    });
    size_t removed = 0;
    if (!whole) {
        LOGGER_WARN("Event directory %s cannot be listed whole, errno %d: its unclosed sets stay", directory.c_str(),
                    errno);
        stale.clear();
    }
    for (const std::string& name : stale) {
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    closedir(dir);
    return removed;
}

ReadOutcome ReadRegularFile(const std::string& path, size_t limit, std::vector<unsigned char>* bytes)
{
    bytes->clear();
    int fd = share::OpenPath(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return ReadOutcome::Missing;
        }
        return errno == ELOOP || errno == EPERM ? ReadOutcome::NotRegular : ReadOutcome::Failed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return ReadOutcome::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return ReadOutcome::NotRegular;
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
        close(fd);
        return ReadOutcome::TooLarge;
    }
    // Read up to one byte past the size seen, so a file that grows while it is read is noticed.
    bytes->resize(static_cast<size_t>(st.st_size) + 1);
    size_t done = 0;
    while (done < bytes->size()) {
        ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            bytes->clear();
            return ReadOutcome::Failed;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done > static_cast<size_t>(st.st_size)) {
        bytes->clear();
        return ReadOutcome::Failed;  // still being written: read again at the next refresh
    }
    bytes->resize(done);
    return ReadOutcome::Ok;
}

size_t MaxPayloadLength()
{
    return static_cast<size_t>(PayloadLength(MAX_IMAGE_COUNT));
}

std::string CheckEventSet(const std::vector<unsigned char>& record,
                          const std::vector<unsigned char>& payload)
{
    if (record.size() != EVENT_RECORD_SIZE) {
        return "event record is " + std::to_string(record.size()) + " bytes, not 12608";
    }
    if (payload.size() < PAYLOAD_FIXED_SIZE) {
        return "payload is " + std::to_string(payload.size()) + " bytes, shorter than its head";
    }
    if (std::memchr(payload.data() + SOURCE_SERVER_OFFSET, 0, SOURCE_SERVER_SIZE) == nullptr) {
        return "payload server name is not terminated";
    }
    uint64_t count = ReadU64(payload, IMAGE_COUNT_OFFSET);
    if (count > MAX_IMAGE_COUNT) {
        return "payload image count " + std::to_string(count) + " is out of range";
    }
    uint64_t recordLength = ReadU64(record, offsetof(sts_event_v11_t, payload_length));
    if (recordLength != payload.size()) {
        return "payload length " + std::to_string(recordLength) + " differs from the payload file (" +
               std::to_string(payload.size()) + " bytes)";
    }
    if (recordLength != PayloadLength(count)) {
        return "payload length " + std::to_string(recordLength) + " does not fit " +
               std::to_string(count) + " image records";
    }
    return "";
}

}  // namespace replication_event

// Reading the event sets of an LSU's event directory (see ReplicatedEventFiles.h).
#include "ReplicatedEventFiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Common.h"
#include "NameCheck.h"
#include "ProductConstants.h"
#include "ReplicationEventLayout.h"

namespace replication_event {

namespace {

// Bounds the length of the sequence text to 20 digits, the decimal length of the largest 64-bit
// value; the digits are checked, not parsed.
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

// The caller must make sure that offset + 8 lies within `bytes`. memcpy reads the value in host
// byte order with no alignment need.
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
    // Ties sort by name descending. For example, with equal times "h_a_2" comes before "h_a_10"
    // because '2' > '1'.
    return a.name > b.name;
}

}  // namespace

const char* MarkerSuffix(MarkerKind kind)
{
    // Returns a pointer into a global string, so it stays valid as long as that string does.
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
    // The host is an address (no "_"), the LSU name may hold "_", the number none.
    size_t firstSep = stem.find('_');
    size_t lastSep = stem.rfind('_');
    if (firstSep == std::string::npos || lastSep == firstSep) {
        return false;
    }
    std::string host = stem.substr(0, firstSep);
    std::string lsu = stem.substr(firstSep + 1, lastSep - firstSep - 1);
    std::string sequence = stem.substr(lastSep + 1);
    // Each of the three parts must pass its own check before the name is accepted.
    if (!ost_common::IsSafeAddress(host) || !ost_common::IsSafeName(lsu) || !IsDecimal(sequence)) {
        return false;
    }
    if (base != nullptr) {
        *base = stem;
    }
    return true;
}

bool ListMarkers(const std::string& directory, MarkerKind kind, std::vector<Marker>* markers,
                 size_t* ignored)
{
    // Outputs are reset first, so a failure to open the directory leaves an empty list and zero
    // ignored.
    markers->clear();
    if (ignored != nullptr) {
        *ignored = 0;
    }
    // Holding a directory fd lets fstatat look up entries relative to that same directory;
    // O_DIRECTORY makes the open fail on anything that is not a directory.
    int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return false;
    }
    // Once fdopendir succeeds, the fd belongs to the DIR and closedir closes it; only the failure
    // path closes it directly.
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        close(dirFd);
        return false;
    }
    const std::string suffix = MarkerSuffix(kind);
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Entries without the suffix are skipped silently and are not counted as ignored.
        if (!EndsWith(name, suffix)) {
            continue;
        }
        Marker marker;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW stats a symlink itself, so a link to a regular file is counted as
        // ignored rather than listed.
        if (!ParseMarkerName(name, kind, &marker.base) ||
            fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            if (ignored != nullptr) {
                ++*ignored;
            }
            continue;
        }
        marker.name = name;
        marker.mtime = st.st_mtim;
        markers->push_back(marker);
    }
    closedir(dir);
    std::sort(markers->begin(), markers->end(), TakenBefore);
    return true;
}

ReadOutcome ReadRegularFile(const std::string& path, size_t limit, std::vector<unsigned char>* bytes)
{
    bytes->clear();
    // O_NOFOLLOW makes a symlink fail with ELOOP, which is reported as NotRegular. O_NONBLOCK
    // keeps the open of a FIFO from blocking before fstat rejects it.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return ReadOutcome::Missing;
        }
        return errno == ELOOP ? ReadOutcome::NotRegular : ReadOutcome::Failed;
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
    // The size is checked against the limit before any buffer is allocated.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
        close(fd);
        return ReadOutcome::TooLarge;
    }
    // Read up to one byte past the size seen, so a file that grows while it is read is noticed.
    bytes->resize(static_cast<size_t>(st.st_size) + 1);
    size_t done = 0;
    // The loop reads until the buffer is full or read returns 0; EINTR is retried.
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
    // Example: a file seen at 100 bytes gets a 101-byte buffer, and reading all 101 means it grew.
    // A file that shrank ends early and is returned with the shorter length.
    if (done > static_cast<size_t>(st.st_size)) {
        bytes->clear();
        return ReadOutcome::Failed;  // still being written: read again at the next refresh
    }
    bytes->resize(done);
    return ReadOutcome::Ok;
}

size_t MaxPayloadLength()
{
    // This is the payload length for the largest image count CheckEventSet accepts.
    return static_cast<size_t>(PayloadLength(MAX_IMAGE_COUNT));
}

std::string CheckEventSet(const std::vector<unsigned char>& record,
                          const std::vector<unsigned char>& payload)
{
    // Each check returns a message describing the first mismatch; an empty string means the set
    // passed. The payload's head length is checked before any of its fields are read.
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
    // The count is bounded before PayloadLength(count) is used in the last check.
    if (count > MAX_IMAGE_COUNT) {
        return "payload image count " + std::to_string(count) + " is out of range";
    }
    uint64_t recordLength = ReadU64(record, offsetof(sts_event_v11_t, payload_length));
    // The length the record declares must match both the payload file and the size implied by the
    // image count.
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

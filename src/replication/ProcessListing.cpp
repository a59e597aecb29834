#include "replication/ProcessListing.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/Common.h"
#include "common/ProcessFiles.h"
#include "base/FolderListing.h"

namespace replication_event {

using ost_common::ReadProcessFile;

bool IsDecimalName(const char* name)
{
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

bool ProcessName(const std::string& pid, std::string& name)
{
    const bool known = ReadProcessFile(pid, "comm", name);
    const int readError = errno;
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    errno = readError;
    return known;
}

namespace {

// The fields of a /proc/<pid>/stat line after the process name (the state first), into `fields`:
// none for a process that has ended, or one this user may not look at (/proc mounted with
// hidepid). The name may itself hold blanks and parentheses: the fields start behind its last
// closing parenthesis. False (errno set) when the
// line of a process still there cannot be read, or holds fewer than `least` such fields.
bool StatFields(const std::string& pid, size_t least, std::vector<std::string>& fields)
{
    fields.clear();
    std::string stat;
    if (!ReadProcessFile(pid, "stat", stat)) {
        return false;
    }
    if (stat.empty()) {
        return true;  // ended meanwhile, or hidden from this user
    }
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        fields = ost_common::SplitStr(stat.substr(close + 1), " ");
    }
    if (fields.size() < least) {
        fields.clear();
        errno = EINVAL;
        return false;
    }
    return true;
}

// Places in StatFields' fields (the line's field N, counted from 1, is at N - 3).
const size_t STATE_FIELD = 0;   // 3
const size_t PARENT_FIELD = 1;
const size_t THREADS_FIELD = 17;  // 20
const size_t FLAGS_FIELD = 6;     // 9
const unsigned long EXITING_FLAG = 0x4;  // the thread is ending
const unsigned long long KILL_PENDING = 1ULL << (SIGKILL - 1);
const size_t LAYOUT_FIELDS[] = {23, 24, 25, 42, 43, 44, 45, 46, 47, 48};  // 26 to 28 and 45 to 51

// The number in StatFields' field `field` into `value`: `none` for a process that has ended or
// is hidden from this user. False (errno set) as StatFields.
bool StatNumber(const std::string& pid, size_t field, long none, long& value)
{
    value = none;
    std::vector<std::string> fields;
    if (!StatFields(pid, field + 1, fields)) {
        return false;
    }
    if (!fields.empty()) {
        value = std::strtol(fields[field].c_str(), nullptr, 10);
    }
    return true;
}

// The text after "`key`:" on its line of a /proc status file, or "" when the file has no such line.
std::string StatusValue(const std::string& status, const std::string& key)
{
    const std::string marker = "\n" + key + ":";
    const size_t at = status.find(marker);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + marker.size();
    return status.substr(from, status.find('\n', from) - from);
}

// Whether a /proc status file shows a kill pending for its thread (SigPnd): a thread told to
// end, stuck in a wait or not yet run since.
bool KillPending(const std::string& status)
{
    return (std::strtoull(StatusValue(status, "SigPnd").c_str(), nullptr, 16) & KILL_PENDING) != 0;
}

}  // namespace

bool ParentPid(const std::string& pid, long& parent)
{
    return StatNumber(pid, PARENT_FIELD, -1, parent);
}

bool AddressLayout(const std::string& pid, std::vector<unsigned long long>& layout)
{
    layout.clear();
    std::vector<std::string> fields;
    if (!StatFields(pid, LAYOUT_FIELDS[2] + 1, fields)) {
        return false;
    }
    bool any = false;
    for (size_t field : LAYOUT_FIELDS) {
        if (field >= fields.size()) {
            break;  // an older kernel shows fewer
        }
        layout.push_back(std::strtoull(fields[field].c_str(), nullptr, 10));
        any = any || layout.back() != 0;
    }
    if (!any) {
        layout.clear();  // no memory any more
        return true;
    }
    // A process this one may not trace shows 1 for its code's bounds and 0 for the rest.
    const bool placeholder = layout[0] == 1 && layout[1] == 1 &&
                             std::all_of(layout.begin() + 2, layout.end(), [](unsigned long long f) { return f == 0; });
    if (placeholder) {
        layout.clear();
        errno = EACCES;
        return false;
    }
    return true;
}

bool ThreadCount(const std::string& pid, long& threads)
{
    return StatNumber(pid, THREADS_FIELD, 0, threads);
}

bool FirstThreadEnds(const std::string& pid, bool& ends)
{
    ends = true;
    std::vector<std::string> fields;
    if (!StatFields(pid, FLAGS_FIELD + 1, fields)) {
        return false;
    }
    if (fields.empty()) {
        return true;
    }
    const std::string& state = fields[STATE_FIELD];
    ends = state == "Z" || state == "X" || state == "x" ||
           (std::strtoul(fields[FLAGS_FIELD].c_str(), nullptr, 10) & EXITING_FLAG) != 0;
    if (ends) {
        return true;
    }
    std::string status;
    if (!ReadProcessFile(pid, "status", status)) {
        return false;
    }
    ends = status.empty() || KillPending(status);
    return true;
}

bool OtherThreadRuns(const std::string& pid, bool& runs)
{
    runs = false;
    int error = 0;
    std::set<std::string> listedThreads;
    const bool listed = velmora::VisitFolder("/proc/" + pid + "/task", [&](int, const struct dirent& entry) {
        if (!IsDecimalName(entry.d_name) || pid == entry.d_name) {
            return velmora::Listing::Next;
        }
        listedThreads.insert(entry.d_name);
        std::vector<std::string> fields;
        if (!StatFields(pid + "/task/" + entry.d_name, FLAGS_FIELD + 1, fields)) {
            error = errno;
            return velmora::Listing::Stop;
        }
        if (fields.empty()) {
            // Gone since the listing: it may have started a thread the listing missed.
            runs = true;
            return velmora::Listing::Stop;
        }
        if ((std::strtoul(fields[FLAGS_FIELD].c_str(), nullptr, 10) & EXITING_FLAG) != 0) {
            return velmora::Listing::Next;  // ending
        }
        // Told to end (a kill pending) but not yet ending: stuck, or not yet run since.
        std::string status;
        if (!ReadProcessFile(pid + "/task/" + entry.d_name, "status", status)) {
            error = errno;
            return velmora::Listing::Stop;
        }
        if (status.empty() || !KillPending(status)) {
            runs = true;  // runs, or gone since the listing (as above)
            return velmora::Listing::Stop;
        }
        return velmora::Listing::Next;
    });
    if (error != 0) {
        runs = false;
        errno = error;
        return false;
    }
    if (!listed) {
        // A process gone meanwhile has no threads left to list.
        runs = false;
        return errno == ENOENT || errno == ESRCH;
    }
    if (runs) {
        return true;
    }
    // Each thread listed was ending when its line was read, later than the listing: one may have
    // started a thread before it ended. A process that is ending starts none: a thread listed now
    // and not before shows one that runs.
    const bool listedAgain = velmora::VisitFolder("/proc/" + pid + "/task", [&](int, const struct dirent& entry) {
        if (IsDecimalName(entry.d_name) && pid != entry.d_name && listedThreads.count(entry.d_name) == 0) {
            runs = true;
            return velmora::Listing::Stop;
        }
        return velmora::Listing::Next;
    });
    if (!listedAgain) {
        runs = false;
        return errno == ENOENT || errno == ESRCH;
    }
    return true;
}

bool EffectiveUser(const std::string& pid, long& user)
{
    user = -1;
    std::string status;
    if (!ReadProcessFile(pid, "status", status)) {
        return false;
    }
    if (status.empty()) {
        return true;  // ended meanwhile, or hidden from this user
    }
    // The real, effective, saved and file system ids
    const std::vector<std::string> ids = ost_common::SplitStr(StatusValue(status, "Uid"), " \t");
    if (ids.size() < 2) {
        errno = EINVAL;
        return false;
    }
    user = std::strtol(ids[1].c_str(), nullptr, 10);
    return true;
}

bool OwnMark(ProcessMark& mark)
{
    mark.randomAt = getauxval(AT_RANDOM);
    if (mark.randomAt == 0) {
        errno = ENOENT;
        return false;
    }
    std::memcpy(mark.random, reinterpret_cast<const void*>(mark.randomAt), sizeof mark.random);
    if (!AddressLayout("self", mark.layout)) {
        return false;
    }
    if (mark.layout.empty()) {
        errno = EINVAL;
        return false;
    }
    return true;
}

Copy CopyOf(const std::string& pid, const ProcessMark& mark)
{
    std::vector<unsigned long long> layout;
    if (!AddressLayout(pid, layout)) {
        return Copy::Unread;
    }
    if (layout != mark.layout) {
        return Copy::No;  // none (no memory, or not placed yet) included
    }
    const int memory = open(("/proc/" + pid + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char random[sizeof mark.random];
    ssize_t got = -1;
    int readError = errno;
    if (memory >= 0) {
        do {
            got = pread(memory, random, sizeof random, static_cast<off_t>(mark.randomAt));
        } while (got < 0 && errno == EINTR);
        readError = errno;
        (void)close(memory);
    }
    if (got == static_cast<ssize_t>(sizeof random)) {
        return std::memcmp(random, mark.random, sizeof random) == 0 ? Copy::Yes : Copy::No;
    }
    // Laid out as this process, its bytes unread: no copy only once it has no memory any more.
    if (!AddressLayout(pid, layout)) {
        return Copy::Unread;
    }
    if (layout.empty() || layout != mark.layout) {
        return Copy::No;  // it let go of its memory, or ran a program meanwhile
    }
    errno = got < 0 ? readError : EIO;
    return Copy::Unread;
}

Lineage LineageOf(const std::string& pid, long ancestor)
{
    const int deepest = 64;  // deeper than any chain of helpers
    std::string current = pid;
    for (int depth = 0; depth < deepest; ++depth) {
        long parent = -1;
        if (!ParentPid(current, parent)) {
            return Lineage::Unread;
        }
        if (parent < 0) {
            // The process itself ended; an ancestor that is gone or refused is none of the
            // ancestor's line (its helpers end with it).
            return depth == 0 ? Lineage::Gone : Lineage::Other;
        }
        if (parent == ancestor) {
            return Lineage::Descendant;
        }
        if (parent <= 1) {
            return Lineage::Other;
        }
        current = std::to_string(parent);
    }
    return Lineage::Other;
}

bool Executable(const std::string& pid, std::string& program)
{
    program.clear();
    char target[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
    if (n < 0) {
        // A process without memory any more (ending, ended, or gone) has no program.
        return errno == ENOENT || errno == ESRCH;
    }
    program.assign(target, static_cast<size_t>(n));
    return true;
}

bool CommandWords(const std::string& pid, std::vector<std::string>& words)
{
    words.clear();
    std::string raw;
    const bool known = ReadProcessFile(pid, "cmdline", raw);
    const int readError = errno;
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        words.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    errno = readError;
    return known;
}

}  // namespace replication_event

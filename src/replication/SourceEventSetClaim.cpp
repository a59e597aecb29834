#include "replication/SourceEventSetClaim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/ShareAccess.h"
#include "common/Common.h"
#include "common/DirectorySync.h"
#include "common/File.h"
#include "common/Log.h"
#include "common/ProductConstants.h"

const char* const SOURCE_EVENT_SET_CLAIMS_DIR = "/opt/Velmora/conf/source_event_sets/";

namespace {

// "<16 hex digits of the event directory's path>_" of the claim files of one event directory.
std::string ClaimPrefix(const std::string& eventDirectory)
{
    char hash[17];
    (void)snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(eventDirectory));
    return std::string(hash) + "_";
}

const char CLAIM_SUFFIX[] = ".lock";

// The set number of a claim file name of `prefix`, or 0 when the name is no such claim.
sts_evseqno_v11_t ClaimedNumber(const std::string& name, const std::string& prefix)
{
    const size_t suffixLength = sizeof CLAIM_SUFFIX - 1;
    if (name.size() <= prefix.size() + suffixLength || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffixLength, suffixLength, CLAIM_SUFFIX) != 0) {
        return 0;
    }
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffixLength);
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return static_cast<sts_evseqno_v11_t>(std::stoull(digits));
}

// The names a set's files may bear.
bool IsSetFileName(const std::string& name, const std::string& n)
{
    for (const mp_string* suffix : {&COMPLETE_FILE_SUFFIX, &EVENT_FILE_SUFFIX, &PAYLOAD_FILE_SUFFIX}) {
        if (name == n + *suffix) {
            return true;
        }
    }
    return false;
}

// Removes from `eventDirectory` the files of set `n` that the locked claim `claimFd` lists and
// that still are the files listed. False when one of them stays (ERR record).
bool RemoveRecordedFiles(int claimFd, const std::string& claimPath, const std::string& eventDirectory,
                         const std::string& n)
{
    std::vector<std::string> lines;
    if (lseek(claimFd, 0, SEEK_SET) != 0 || File::ReadOpenFile(dup(claimFd), claimPath, lines) != 0) {
        LOGGER_ERR("Cannot read the claim of event set %s of %s: its files stay", n.c_str(), eventDirectory.c_str());
        return false;
    }
    bool removed = true;
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        unsigned long long device = 0;
        unsigned long long inode = 0;
        std::string name;
        if (!(fields >> device >> inode >> name) || !IsSetFileName(name, n)) {
            continue;  // a line cut short by the call's end: its file was not written yet
        }
        const std::string file = eventDirectory + name;
        struct stat st;
        if (lstat(file.c_str(), &st) != 0 || static_cast<unsigned long long>(st.st_dev) != device ||
            static_cast<unsigned long long>(st.st_ino) != inode) {
            continue;  // gone, or another file bears the name now
        }
        if (share::RemovePath(file) != 0 && errno != ENOENT) {
            LOGGER_ERR("Cannot remove %s, left by a duplication that did not end, errno %d", file.c_str(), errno);
            removed = false;
        }
    }
    return removed;
}

}  // namespace

SourceEventSetClaim::~SourceEventSetClaim()
{
    Release();
}

void SourceEventSetClaim::Release()
{
    if (m_lock && m_lock->Held()) {
        (void)share::RemovePath(m_path);  // while still held: no other call takes it meanwhile
    }
    m_lock.reset();
}

void SourceEventSetClaim::LeaveToNextCall()
{
    m_lock.reset();
}

bool SourceEventSetClaim::Claim(const std::string& eventDirectory, sts_evseqno_v11_t n)
{
    // The folder's name and the claim's are flushed before any file of the set is made: a power
    // cut that took either would leave the set on the share claimed by nothing, for good.
    if (!ost_common::CreatePath(SOURCE_EVENT_SET_CLAIMS_DIR)) {
        LOGGER_ERR("Cannot make %s, errno %d: event set %llu is not claimed", SOURCE_EVENT_SET_CLAIMS_DIR, errno,
                   static_cast<unsigned long long>(n));
        return false;
    }
    Release();
    m_path = SOURCE_EVENT_SET_CLAIMS_DIR + ClaimPrefix(eventDirectory) + std::to_string(n) + CLAIM_SUFFIX;
    m_lock.reset(new velmora::NamedLockFile(m_path, false));
    if (!m_lock->Held()) {
        LOGGER_ERR("Cannot claim event set %llu of %s: it stays should this call not end",
                   static_cast<unsigned long long>(n), eventDirectory.c_str());
        return false;
    }
    // A claim of the same name that stayed from an earlier call (left to the next call, or of a
    // call that died since the last sweep) lists that call's files: they go first. A file of it
    // that stays keeps its claim for a later call, and this call's set is made unclaimed (its
    // names are then mostly taken: the number is passed over).
    if (!RemoveRecordedFiles(m_lock->Descriptor(), m_path, eventDirectory, std::to_string(n))) {
        LOGGER_ERR("The claim %s keeps a file of an earlier call that stays: event set %llu is not claimed",
                   m_path.c_str(), static_cast<unsigned long long>(n));
        LeaveToNextCall();  // its file stays, for the call after
        return false;
    }
    if (ftruncate(m_lock->Descriptor(), 0) != 0) {
        LOGGER_ERR("Cannot empty the claim %s, errno %d: event set %llu is not claimed", m_path.c_str(), errno,
                   static_cast<unsigned long long>(n));
        Release();
        return false;
    }
    if (!ost_common::SyncParentDirectory(m_path)) {
        LOGGER_ERR("Cannot flush the claim %s in its folder, errno %d: event set %llu stays after a power cut "
                   "should this call not end", m_path.c_str(), errno, static_cast<unsigned long long>(n));
        return false;  // still held: it serves while this host runs
    }
    return true;
}

void SourceEventSetClaim::Record(const std::string& name, int fd)
{
    if (!m_lock || !m_lock->Held()) {
        return;
    }
    struct stat st;
    std::string line;
    if (fstat(fd, &st) == 0) {
        line = std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
               std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " + name + "\n";
    }
    const int claim = m_lock->Descriptor();
    off_t end = lseek(claim, 0, SEEK_END);
    if (line.empty() || end < 0 || pwrite(claim, line.data(), line.size(), end) != static_cast<ssize_t>(line.size()) ||
        fdatasync(claim) != 0) {
        LOGGER_ERR("Cannot note %s in the claim %s, errno %d: it stays should this call not end", name.c_str(),
                   m_path.c_str(), errno);
    }
}

void RemoveSourceSetsOfDeadCalls(const std::string& eventDirectory)
{
    const std::string prefix = ClaimPrefix(eventDirectory);
    std::vector<std::string> names;
    const int claims = share::OpenPath(SOURCE_EVENT_SET_CLAIMS_DIR, O_RDONLY | O_DIRECTORY);
    DIR* dir = claims < 0 ? nullptr : fdopendir(claims);
    if (dir == nullptr) {
        if (claims >= 0) {
            (void)close(claims);
        }
        return;  // no claim made yet
    }
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (ClaimedNumber(entry->d_name, prefix) != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    for (const std::string& name : names) {
        const std::string path = SOURCE_EVENT_SET_CLAIMS_DIR + name;
        velmora::NamedLockFile claim(path, false);
        if (!claim.Held()) {
            continue;  // its call runs
        }
        const std::string n = std::to_string(ClaimedNumber(name, prefix));
        const bool removed = RemoveRecordedFiles(claim.Descriptor(), path, eventDirectory, n);
        if (removed) {
            LOGGER_INFO("Removed event set %s of %s, left by a duplication that did not end", n.c_str(),
                        eventDirectory.c_str());
            (void)share::RemovePath(path);
        }
    }
}

#include "replication/SourceEventSetClaim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <vector>

#include "base/ShareAccess.h"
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

bool SourceEventSetClaim::Claim(const std::string& eventDirectory, sts_evseqno_v11_t n)
{
    share::ScopedFd claims(share::MakeDirectoryPath(SOURCE_EVENT_SET_CLAIMS_DIR, 0700));
    if (claims.get() < 0) {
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
    return true;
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
        bool removed = true;
        for (const mp_string* suffix : {&COMPLETE_FILE_SUFFIX, &EVENT_FILE_SUFFIX, &PAYLOAD_FILE_SUFFIX}) {
            const std::string file = eventDirectory + n + *suffix;
            if (share::RemovePath(file) != 0 && errno != ENOENT) {
                LOGGER_ERR("Cannot remove %s, left by a duplication that did not end, errno %d", file.c_str(), errno);
                removed = false;
            }
        }
        if (removed) {
            LOGGER_INFO("Removed event set %s of %s, left by a duplication that did not end", n.c_str(),
                        eventDirectory.c_str());
            (void)share::RemovePath(path);
        }
    }
}

#include "replication/PoolImportLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/FolderListing.h"
#include "commands/NetBackupCommands.h"
#include "common/CommandPaths.h"
#include "common/Log.h"
#include "replication/ProcessListing.h"
#include "replication/ReplicatedEventLedger.h"

namespace replication_event {

namespace {
// The name of a pool's import file "import_<pool><suffix>" in the spool directory.
std::string ImportFileName(const std::string& pool, const char* suffix)
{
    const std::string plain = "import_" + pool + suffix;
    const bool usable = !pool.empty() && pool != "." && pool != ".." && plain.size() <= NAME_MAX &&
                        pool.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                            std::string::npos;
    return usable ? plain : "import_" + Sha256Hex(pool) + suffix;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True for the command line of an import program run on `pool`: the program (or, for a script,
// the interpreter's first argument) is bpimport, and "-dp <pool>" follows.
bool ImportsPool(const std::vector<std::string>& words, const std::string& program, const std::string& pool)
{
    for (size_t at = 0; at < words.size() && at < 2; ++at) {
        if (BaseName(words[at]) != program) {
            continue;
        }
        for (size_t word = at + 1; word + 1 < words.size(); ++word) {
            if (words[word] == "-dp" && words[word + 1] == pool) {
                return true;
            }
        }
    }
    return false;
}

// Whether an import program of `pool` still runs on this host: kYes / kNo, kUnknown when the
// processes cannot be listed to their end or the command line of one of them cannot be read
// (errno set).
enum class ProgramRuns { kNo, kYes, kUnknown };
ProgramRuns ImportProgramRuns(const std::string& pool)
{
    const std::string program = BaseName(ost_common::GetCommandPaths().bpimport);
    bool found = false;
    int unreadError = 0;  // a process whose command line could not be read may be one
    const bool whole = velmora::VisitFolder("/proc", [&](int, const struct dirent& entry) {
        std::vector<std::string> words;
        if (!IsDecimalName(entry.d_name)) {
            return velmora::Listing::Next;
        }
        if (!CommandWords(entry.d_name, words)) {
            unreadError = errno;
            return velmora::Listing::Next;
        }
        if (!ImportsPool(words, program, pool)) {
            return velmora::Listing::Next;
        }
        found = true;
        return velmora::Listing::Stop;
    });
    if (found) {
        return ProgramRuns::kYes;
    }
    if (whole && unreadError != 0) {
        errno = unreadError;
        return ProgramRuns::kUnknown;
    }
    return whole ? ProgramRuns::kNo : ProgramRuns::kUnknown;
}
}  // namespace

PoolImportLock::PoolImportLock(const std::string& spoolDirectory, const std::string& pool)
    : m_pool(pool),
      m_failedMark(spoolDirectory + ImportFileName(pool, ".failed")),
      m_lock(spoolDirectory + ImportFileName(pool, ".lock"), false)
{
    if (!m_lock.Held()) {
        return;
    }
    // The lock closes with the last process that holds it, which may end before the import
    // program it started (a host killed together with its command helper): the program is
    // looked for as well, and while one of this pool runs no second one starts beside it.
    switch (ImportProgramRuns(pool)) {
        case ProgramRuns::kNo:
            m_programAbsent = true;
            break;
        case ProgramRuns::kYes:
            m_programRuns = true;
            LOGGER_INFO("An import program of disk pool %s still runs without its import lock", pool.c_str());
            break;
        case ProgramRuns::kUnknown:
            LOGGER_ERR("The processes of this host cannot be looked at, errno %d: disk pool %s is not imported now",
                       errno, pool.c_str());
            break;
    }
}

bool PoolImportLock::RecentlyFailed(time_t now) const
{
    struct stat failedAt;
    if (lstat(m_failedMark.c_str(), &failedAt) == 0 && failedAt.st_mtime <= now &&
        now - failedAt.st_mtime < IMPORT_RETRY_SECONDS) {
        LOGGER_DBG("Import of disk pool %s failed at %ld; it is tried again %ld seconds later", m_pool.c_str(),
                   static_cast<long>(failedAt.st_mtime), static_cast<long>(IMPORT_RETRY_SECONDS));
        return true;
    }
    return false;
}

bool PoolImportLock::Import(const std::string& stype) const
{
    if (!ost_common::ImportBackupImages(m_pool, stype, m_lock.Descriptor())) {
        Postpone();
        return false;
    }
    if (unlink(m_failedMark.c_str()) != 0 && errno != ENOENT) {
        LOGGER_ERR("Failed to delete %s, errno %d", m_failedMark.c_str(), errno);
    }
    return true;
}

void PoolImportLock::Postpone() const
{
    // Without waiting: a FIFO at the name would hold the open, and every later import, for good.
    int fd = open(m_failedMark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        (void)close(fd);
        fd = -1;
        errno = EINVAL;  // no regular file: never dated
    }
    if (fd < 0 || futimens(fd, nullptr) != 0) {
        LOGGER_ERR("Failed to note the failed import in %s, errno %d; it is tried again at the next refresh",
                   m_failedMark.c_str(), errno);
    }
    if (fd >= 0) {
        close(fd);
    }
}

}  // namespace replication_event

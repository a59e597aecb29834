#include "replication/PoolImportLock.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/NetBackupCommands.h"
#include "common/Log.h"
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
}  // namespace

PoolImportLock::PoolImportLock(const std::string& spoolDirectory, const std::string& pool)
    : m_pool(pool),
      m_failedMark(spoolDirectory + ImportFileName(pool, ".failed")),
      m_lock(spoolDirectory + ImportFileName(pool, ".lock"), false)
{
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

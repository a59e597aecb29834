// One import of a NetBackup disk pool at a time, and none again soon after a failed one, shared
// by an LSU's refresh and the automatic import of the nbrmms process.
//
// The lock is a flock on "import_<pool>.lock" in the server's event spool directory (a pool name
// that is no plain file-name part, or too long for one, is replaced by its SHA-256). It is handed
// to every bpimport run, so it holds until that run has ended, even when the process that took it
// is killed first (RunCommand's held descriptor). A failed import dates "import_<pool>.failed";
// no import of the pool starts within IMPORT_RETRY_SECONDS of that date: each run may take hours
// of bpimport. The lock is taken only when, besides, the process list of this host shows no
// bpimport of the pool still running: its holders may all have ended before that program (a host
// killed with its command helper). A program it started that runs on alone (a daemon of its own)
// is not seen.
#ifndef VELMORA_POOL_IMPORT_LOCK_H
#define VELMORA_POOL_IMPORT_LOCK_H

#include <time.h>

#include <string>

#include "base/NamedLockFile.h"

namespace replication_event {

// How long after a failed import of a pool the next one may start.
const time_t IMPORT_RETRY_SECONDS = 60 * 60;

class PoolImportLock {
public:
    // Takes the pool's lock in `spoolDirectory` (ending in "/") without waiting.
    PoolImportLock(const std::string& spoolDirectory, const std::string& pool);
    PoolImportLock(const PoolImportLock&) = delete;
    PoolImportLock& operator=(const PoolImportLock&) = delete;

    // Held, and no import program of the pool runs on this host (not even one whose lock holders
    // have all ended).
    bool Held() const { return m_lock.Held() && m_programAbsent; }
    // Not held because another import of the pool runs (its lock is held, or its program runs).
    bool Busy() const { return m_lock.Busy() || m_programRuns; }
    // True when the pool's last import failed (or was postponed) less than IMPORT_RETRY_SECONDS
    // before `now` (DBG record).
    bool RecentlyFailed(time_t now) const;
    // Runs the pool's import (ImportBackupImages, storage type `stype`, "" for the product's)
    // with the lock handed to its commands. A failure dates the mark (ERR record when it cannot),
    // a success clears it. Only while held.
    bool Import(const std::string& stype) const;
    // Dates the mark as a failed import does: the next import waits IMPORT_RETRY_SECONDS.
    void Postpone() const;

private:
    std::string m_pool;
    std::string m_failedMark;
    velmora::NamedLockFile m_lock;
    bool m_programAbsent = false;  // a whole process listing showed no import program of the pool
    bool m_programRuns = false;    // the listing showed one
};

}  // namespace replication_event

#endif  // VELMORA_POOL_IMPORT_LOCK_H

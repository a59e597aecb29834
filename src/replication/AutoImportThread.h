// The automatic import service. Inside NetBackup's nbrmms process, and only when ost.conf
// FILE_COPY is not "TRUE", one background thread makes replicated images known to NetBackup:
// each pass asks NetBackup for the disk pools and volumes of the storage type "Velmora", opens
// each storage server that owns such pools (with the session a host call stored earlier),
// and for every replication-target LSU that is a volume of a pool mounts it, expires the
// backups that the source side deleted (its "ost_event/ost_delete" list) and imports the pool,
// each pool at most once per pass, under the pool's import lock and failure mark as a refresh
// imports it (PoolImportLock.h). Passes repeat every ost.conf "IMPORTINTERNAL" minutes
// (default 1440; a value that is not a positive number of minutes, such as "0", "-5" or
// "hourly", is refused with a WARN record and the default is used).
//
// The one instance is created thread-safely and never destroyed. Stop() (and the destructor)
// ends the thread without waiting out the pause. RunOnce() is one pass on the caller's thread.
#ifndef VELMORA_AUTO_IMPORT_THREAD_H
#define VELMORA_AUTO_IMPORT_THREAD_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/Thread.h"
#include "common/Types.h"

// Disk pool -> its disk volumes, both ordered by their bytes.
typedef std::map<std::string, std::set<std::string>> DiskPoolToDiskVolumeMap;
// Storage server (as NetBackup's pool list names it) -> its pools.
typedef std::map<std::string, DiskPoolToDiskVolumeMap> StorageServerToDiskPoolMap;

class AutoImportThread {
public:
    static AutoImportThread* getInstance();

    // 1 when the service thread runs (or already ran from an earlier call) or is not needed
    // (FILE_COPY "TRUE"); 0 when this process is not the only nbrmms process (ERR record when
    // there is no nbrmms at all) or the thread could not start. When this nbrmms cannot list the
    // processes to their end, the thread starts all the same and makes no pass until a later
    // listing, before its first pass and then once per period, shows it the only one (it ends
    // when that listing shows another).
    mp_bool StartAutoImportService();
    // Thread entry; `arg` is the object.
    static mp_void* AutoImportThreadFunc(mp_void* arg);

    // One pass over every storage server NetBackup lists.
    void RunOnce();
    // One server: 0, or -1 when it cannot be opened or its LSUs cannot be listed. Pools that
    // were imported are removed from `pools`.
    mp_int32 Execute(const std::string& server, DiskPoolToDiskVolumeMap& pools);
    // Expires every backup ID listed in <mountDirectory>/ost_event/ost_delete; always 0.
    mp_int32 ExpireBackupImages(std::string mountDirectory) const;
    StorageServerToDiskPoolMap GetStorageServerToDiskPoolMap();
    DiskPoolToDiskVolumeMap GetDiskpoolToDiskVolumeMap();

    // The pause between passes in minutes, read from ost.conf now.
    static mp_int64 ImportIntervalMinutes();
    // True when this process is named "nbrmms" and no other process of that name runs.
    // *noneRunning (when not null) is set when no nbrmms process runs at all. False (ERR record,
    // *noneRunning false) when the processes cannot be listed to their end; *unknown (when not
    // null) is then set for a process named "nbrmms", which may be the only one.
    static bool IsOnlyNbrmmsProcess(bool* noneRunning, bool* unknown = nullptr);

    // Ends the thread (if started) after its current pass, and waits for it.
    void Stop();
    bool IsRunning() const { return m_running.load(); }

    virtual ~AutoImportThread();

private:
    AutoImportThread() = default;
    AutoImportThread(const AutoImportThread&) = delete;
    AutoImportThread& operator=(const AutoImportThread&) = delete;

    // Waits `minutes`, or less when Stop() is called.
    void Pause(mp_int64 minutes);
    // On the service thread: true once a whole listing of the processes showed this nbrmms the
    // only one; lists them again while that is unknown; ends the service when another runs.
    bool KnownToBeTheOnlyNbrmms();

    thread_id_t m_thread{};
    std::atomic<bool> m_running{false};
    bool m_started = false;  // guarded by m_lock
    bool m_onlyNbrmms = false;  // set before the thread starts, then the thread's own
    std::mutex m_lock;
    std::condition_variable m_wake;
};

#endif  // VELMORA_AUTO_IMPORT_THREAD_H

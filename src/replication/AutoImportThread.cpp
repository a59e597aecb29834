// The automatic import service (see AutoImportThread.h).
#include "replication/AutoImportThread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "commands/CommandOutput.h"
#include "common/CommandPaths.h"
#include "common/Common.h"
#include "common/File.h"
#include "lsu/LSU.h"
#include "common/Log.h"
#include "common/Time.h"
#include "common/NameCheck.h"
#include "commands/NetBackupCommands.h"
#include "common/ProductConstants.h"
#include "base/FolderListing.h"
#include "base/ShareAccess.h"
#include "lsu/VelmoraLSU.h"
#include "lsu/VelmoraStorageServer.h"
#include "replication/PoolImportLock.h"
#include "replication/ProcessListing.h"

namespace {

using replication_event::AddressLayout;
using replication_event::Copy;
using replication_event::CopyOf;
using replication_event::EffectiveUser;
using replication_event::Executable;
using replication_event::FirstThreadEnds;
using replication_event::IsDecimalName;
using replication_event::Lineage;
using replication_event::LineageOf;
using replication_event::OwnMark;
using replication_event::ProcessMark;
using replication_event::ProcessName;
using replication_event::OtherThreadRuns;
using replication_event::ThreadCount;

const char* const NBRMMS_NAME = "nbrmms";
const mp_uint32 SERVICE_STACK_SIZE = 524288;
const mp_int64 DEFAULT_INTERVAL_MINUTES = 1440;
const size_t POOL_FIELD = 1;    // field 2, counted from 1
const size_t VOLUME_FIELD = 3;  // field 4

// Reads the source side's list of deleted backups from the share mounted on `mountDirectory`.
// The share is written by others: the list is reached from the mount directory without
// following a link (a link could name a file whose lines would all be expired), and only a
// regular file is read (a FIFO would block the service's pass for good). False when there is
// no list (DBG) or it was refused (ERR): then nothing is expired.
bool ReadDeletedBackupList(const std::string& mountDirectory, std::vector<std::string>& backupIds)
{
    const std::string relative = OST_EVENT_DIR + "/" + OST_DELETE_FILE;
    const std::string path = mountDirectory + "/" + relative;
    share::ScopedFd mount(open(mountDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int list = mount.get() < 0 ? -1 : share::OpenAt(mount.get(), relative, O_RDONLY | O_NONBLOCK);
    if (list < 0) {
        if (errno == ENOENT) {
            LOGGER_DBG("No deleted backup list %s: nothing to expire", path.c_str());
        } else {
            LOGGER_ERR("Deleted backup list %s refused or unreadable, error <%d>: no backup expired", path.c_str(),
                       errno);
        }
        return false;
    }
    if (File::ReadOpenFile(list, path, backupIds) != 0) {
        LOGGER_ERR("Deleted backup list %s refused or unreadable: no backup expired", path.c_str());
        return false;
    }
    return true;
}

// Imports the pool as an LSU's refresh does (PoolImportLock.h): not while another import of it
// runs, nor within the hour after a failed one; a failed one runs again at a later pass.
void ImportPool(const std::string& spoolDirectory, const std::string& pool)
{
    ost_common::CreatePath(spoolDirectory);
    replication_event::PoolImportLock importing(spoolDirectory, pool);
    if (!importing.Held()) {
        LOGGER_INFO("Disk pool %s is not imported now: %s", pool.c_str(),
                    importing.Busy() ? "another import of it runs" : "its import lock cannot be taken");
        return;
    }
    mp_time now = 0;
    if (!importing.RecentlyFailed(CMpTime::Now(now)) && !importing.Import("")) {
        LOGGER_ERR("Import of disk pool %s failed; it is tried again in %ld seconds at the earliest", pool.c_str(),
                   static_cast<long>(replication_event::IMPORT_RETRY_SECONDS));
    }
}

// What a process named nbrmms, other than this one, is to this one.
enum class Seen {
    OwnCopy,   // a helper of this process that has not run its program yet: a copy of it
    NoNbrmms,  // gone, ending, or it ran a program under another name
    Other,     // another nbrmms
    Starting,  // in the middle of starting a program: look again
    StrayCopy, // a copy of this process out of its line: a helper's child left for a moment when
               // the helper ended (it ends too, at once), or a process this one is a copy of
    Leaderless, // its first thread ended while another one runs: a running process, or one whose
                // end has just begun (its other threads not told yet)
    Refused,   // one of this user's processes out of its line that it may not look into, which
               // may be a copy (one of a process that may not be inspected is refused to it, and
               // the memory of any may be refused outside its line)
    RefusedProgram, // as Refused, its program or layout refused: while this process may be
                    // inspected, a copy of it (which keeps that mark) is not refused so, unless
                    // it is ending or starting a program (a moment)
    Unread,    // its line, program, memory or name could not be read (errno set)
};

// One look at process `pid`, named nbrmms a moment ago. This process's helpers bear its name,
// program and memory until they run their program (a helper's child is left to the first
// process for a moment when the helper ends first, until it ends too). One that is ending or
// ended has let go of its program (its name stays until it is reaped; a running process whose
// first thread ended shows no program either, but more threads), unless a wait holds it after
// it was told to end (a kill pending: it keeps its program until the wait ends); one that ran
// its program bears that program's name, read again after its program (a process that ran
// another one does not come back). A command may run the nbrmms program itself: that one bears
// this process's program and name, but not its memory, and is another nbrmms.
Seen LookAtNbrmms(const std::string& pid, long self, const std::string& ownProgram, const ProcessMark& ownMark)
{
    bool descendant = false;
    switch (LineageOf(pid, self)) {
        case Lineage::Unread:
            return Seen::Unread;
        case Lineage::Gone:
            return Seen::NoNbrmms;
        case Lineage::Descendant:
            descendant = true;
            break;
        case Lineage::Other:
            break;
    }
    // No program: it is ending or gone, or its first thread ended while others run (a copy of
    // this one has a single thread), whose name tells.
    const auto withoutProgram = [&pid]() {
        long threads = 0;
        if (!ThreadCount(pid, threads)) {
            return Seen::Unread;
        }
        if (threads <= 1) {
            return Seen::NoNbrmms;
        }
        bool runs = false;
        if (!OtherThreadRuns(pid, runs)) {
            return Seen::Unread;
        }
        if (!runs) {
            return Seen::NoNbrmms;  // its last threads end it
        }
        std::string name;
        if (!ProcessName(pid, name)) {
            return Seen::Unread;
        }
        return name == NBRMMS_NAME ? Seen::Leaderless : Seen::NoNbrmms;
    };
    // Refused a look outside this process's line: another user's process is none of its copies,
    // nor, while this process may be inspected, one whose program may not be (a copy keeps that
    // mark); its memory may be refused to this process all the same (attaching outside its line).
    const auto programUnread = [descendant, &pid](bool memory) {
        if (descendant || (errno != EACCES && errno != EPERM)) {
            return Seen::Unread;
        }
        const int refusal = errno;
        long user = -1;
        if (!EffectiveUser(pid, user)) {
            return Seen::Unread;
        }
        if (user < 0) {
            return Seen::NoNbrmms;
        }
        if (user != static_cast<long>(geteuid())) {
            return Seen::Other;
        }
        errno = refusal;
        return memory ? Seen::Refused : Seen::RefusedProgram;
    };
    // One whose first thread ended or is ending (a zombie, flagged, or told to end while a wait
    // holds it) tells by its threads, whoever it is: the kernel refuses the look into a zombie or
    // one giving its memory back as into the process it was, and one held in a wait keeps its
    // program and memory.
    bool ends = false;
    if (!FirstThreadEnds(pid, ends)) {
        return Seen::Unread;
    }
    if (ends) {
        return withoutProgram();
    }
    std::string program;
    if (!Executable(pid, program)) {
        return programUnread(false);
    }
    if (program.empty()) {
        return withoutProgram();
    }
    if (program == ownProgram) {
        switch (CopyOf(pid, ownMark)) {
            case Copy::Yes:
                return descendant ? Seen::OwnCopy : Seen::StrayCopy;
            case Copy::Unread:
                return programUnread(true);
            case Copy::No:
                break;
        }
        // It ran a program: this one's, or another one since its program was read.
        if (!Executable(pid, program)) {
            return programUnread(false);
        }
        if (program.empty()) {
            return withoutProgram();
        }
    }
    std::string name;
    if (!ProcessName(pid, name)) {
        return Seen::Unread;
    }
    if (name != NBRMMS_NAME) {
        return Seen::NoNbrmms;
    }
    // A process starting a program bears its new program a moment before its new name, and
    // before its new address space is laid out.
    std::vector<unsigned long long> layout;
    if (!AddressLayout(pid, layout)) {
        return programUnread(false);
    }
    if (!layout.empty()) {
        return Seen::Other;
    }
    if (!Executable(pid, program)) {
        return programUnread(false);
    }
    return program.empty() ? withoutProgram() : Seen::Starting;
}

// LookAtNbrmms, made again while the process is starting a program, is a copy of this one out
// of its line (a moment, for a helper's child), runs without its first thread (a moment, for
// one that is ending), or is refused to it out of its line, up to a limit: then Unread for a
// process still starting (errno EAGAIN) or refused (its error), Other for a copy still there
// (the process this one was copied from, or another copy of it), for one that still runs
// without its first thread, and for one whose program is still refused while this process may
// be inspected: another nbrmms.
Seen SettledLook(const std::string& pid, long self, const std::string& ownProgram, const ProcessMark& ownMark)
{
    const int looks = 100;
    const int pauseMicroseconds = 10000;
    Seen seen = Seen::Starting;
    int error = 0;
    for (int look = 0; look < looks; ++look) {
        seen = LookAtNbrmms(pid, self, ownProgram, ownMark);
        if (seen != Seen::Starting && seen != Seen::StrayCopy && seen != Seen::Leaderless && seen != Seen::Refused &&
            seen != Seen::RefusedProgram) {
            return seen;
        }
        error = errno;
        (void)usleep(pauseMicroseconds);
    }
    if (seen == Seen::StrayCopy || seen == Seen::Leaderless ||
        (seen == Seen::RefusedProgram && prctl(PR_GET_DUMPABLE) == 1)) {
        return Seen::Other;
    }
    if (seen == Seen::RefusedProgram) {
        seen = Seen::Refused;
    }
    errno = seen == Seen::Refused ? error : EAGAIN;
    return Seen::Unread;
}

}  // namespace

AutoImportThread* AutoImportThread::getInstance()
{
    // Initialised once, by whichever thread comes first; the others wait for it. Never
    // destroyed, so the service thread may use it until the process ends.
    static AutoImportThread* const instance = new AutoImportThread();
    return instance;
}

AutoImportThread::~AutoImportThread()
{
    Stop();
}

bool AutoImportThread::IsOnlyNbrmmsProcess(bool* noneRunning, bool* unknown)
{
    if (unknown != nullptr) {
        *unknown = false;
    }
    const long self = static_cast<long>(getpid());
    std::string ownName;
    // This process's own name unread: whether it is nbrmms is not known either.
    const bool selfRead = ProcessName("self", ownName);
    // The error of the look that failed (the listing's own end clears errno).
    int lookError = selfRead ? 0 : errno;
    const bool selfIsNbrmms = selfRead && ownName == NBRMMS_NAME;
    std::string ownExecutable;
    // This process's own program or mark unread: its helpers, which bear both until they run
    // their program, cannot be told from another nbrmms.
    ProcessMark ownMark;
    const bool ownProgramRead =
        !selfRead || (Executable("self", ownExecutable) && !ownExecutable.empty() && OwnMark(ownMark));
    if (!ownProgramRead) {
        lookError = errno != 0 ? errno : EINVAL;
    }
    bool allRead = true;
    bool otherNbrmms = false;
    const auto unread = [&]() {
        lookError = errno;
        allRead = false;
        return velmora::Listing::Stop;
    };
    const bool listed = selfRead && ownProgramRead && velmora::VisitFolder("/proc", [&](int, const struct dirent& entry) {
        if (!IsDecimalName(entry.d_name)) {
            return velmora::Listing::Next;
        }
        long pid = std::strtol(entry.d_name, nullptr, 10);
        if (pid == self) {
            return velmora::Listing::Next;
        }
        // A process whose name, line or program cannot be read may be another nbrmms, or one of
        // this one's helpers: which, is not known.
        std::string name;
        if (!ProcessName(entry.d_name, name)) {
            return unread();
        }
        if (name != NBRMMS_NAME) {
            return velmora::Listing::Next;
        }
        switch (SettledLook(entry.d_name, self, ownExecutable, ownMark)) {
            case Seen::Unread:
                return unread();
            case Seen::NoNbrmms:
            case Seen::OwnCopy:
            case Seen::Starting:  // never left by SettledLook
            case Seen::StrayCopy:
            case Seen::Leaderless:
            case Seen::Refused:
            case Seen::RefusedProgram:
                return velmora::Listing::Next;
            case Seen::Other:
                otherNbrmms = true;
                return velmora::Listing::Stop;
        }
        return velmora::Listing::Next;
    });
    if (!listed && selfRead && ownProgramRead) {
        lookError = errno;
    }
    if (!listed || !allRead) {
        // Another nbrmms may be among the processes not seen: a second service is never started
        // on a guess. A process whose own name was not read may be nbrmms: it waits too.
        const bool mayBeNbrmms = selfIsNbrmms || !selfRead;
        if (mayBeNbrmms) {
            LOGGER_ERR("The processes of this host cannot be listed or looked at, errno %d: the Auto-Import service "
                       "waits for a whole listing", lookError);
        }
        if (noneRunning != nullptr) {
            *noneRunning = false;
        }
        if (unknown != nullptr) {
            *unknown = mayBeNbrmms;
        }
        return false;
    }
    if (noneRunning != nullptr) {
        *noneRunning = !selfIsNbrmms && !otherNbrmms;
    }
    return selfIsNbrmms && !otherNbrmms;
}

mp_bool AutoImportThread::StartAutoImportService()
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_started) {
        return 1;  // a later start of the plug-in in the same process
    }
    bool noneRunning = false;
    bool unknown = false;
    const bool only = IsOnlyNbrmmsProcess(&noneRunning, &unknown);
    if (!only && !unknown) {
        if (noneRunning) {
            LOGGER_INFO("Failed to get nbrmms process, make sure it is running");
        }
        return 0;
    }
    // Processes that could not be listed now may well be listed later: the thread looks again
    // before its first pass and at every period until it knows, rather than never.
    m_onlyNbrmms = only;
    // Which kind of replication runs is not known without ost.conf: nothing starts on a guess,
    // and a later start of the plug-in asks again.
    mp_string fileCopy;
    if (!ost_common::ReadConfigInfo("FILE_COPY", fileCopy)) {
        LOGGER_ERR("FILE_COPY could not be read: the Auto-Import service is not started");
        return 0;
    }
    if (fileCopy == TRUE_TEXT) {
        LOGGER_INFO("FILE_COPY need not Auto-Import service");
        return 1;
    }
    m_running.store(true);
    if (Thread::Create(&m_thread, AutoImportThreadFunc, this, SERVICE_STACK_SIZE) != 0) {
        m_running.store(false);
        LOGGER_ERR("Failed to start Auto-Import service");
        return 0;
    }
    m_started = true;
    LOGGER_INFO("Started Auto-Import service");
    return 1;
}

mp_void* AutoImportThread::AutoImportThreadFunc(mp_void* arg)
{
    AutoImportThread* self = static_cast<AutoImportThread*>(arg);
    try {
        while (self->m_running.load()) {
            mp_int64 minutes = DEFAULT_INTERVAL_MINUTES;
            try {
                if (!self->KnownToBeTheOnlyNbrmms()) {
                    minutes = ImportIntervalMinutes();
                    self->Pause(minutes);
                    continue;
                }
                LOGGER_INFO("Auto-Import execution triggered.");
                self->RunOnce();
                minutes = ImportIntervalMinutes();
            } catch (...) {
                LOGGER_ERR("Auto-Import pass failed with an exception");
            }
            self->Pause(minutes);
        }
    } catch (...) {
        LOGGER_ERR("Auto-Import service ended with an exception");
    }
    return nullptr;
}

bool AutoImportThread::KnownToBeTheOnlyNbrmms()
{
    if (m_onlyNbrmms) {
        return true;
    }
    bool unknown = false;
    m_onlyNbrmms = IsOnlyNbrmmsProcess(nullptr, &unknown);
    if (!m_onlyNbrmms && !unknown) {
        LOGGER_INFO("Another nbrmms process runs: the Auto-Import service of this one ends");
        m_running.store(false);
    }
    return m_onlyNbrmms;
}

void AutoImportThread::Pause(mp_int64 minutes)
{
    std::unique_lock<std::mutex> hold(m_lock);
    // In steps of at most a day, so that no time sum can overflow.
    while (minutes > 0 && m_running.load()) {
        mp_int64 step = std::min<mp_int64>(minutes, DEFAULT_INTERVAL_MINUTES);
        (void)m_wake.wait_for(hold, std::chrono::minutes(step), [this] { return !m_running.load(); });
        minutes -= step;
    }
}

void AutoImportThread::Stop()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_running.store(false);
    }
    m_wake.notify_all();
    bool join = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        join = m_started;
        m_started = false;
    }
    if (join) {
        (void)pthread_join(m_thread.os_id, nullptr);
    }
}

mp_int64 AutoImportThread::ImportIntervalMinutes()
{
    mp_string text = ost_common::GetConfigInfo("IMPORTINTERNAL");
    if (text.empty()) {
        return DEFAULT_INTERVAL_MINUTES;
    }
    // The leading decimal integer, as atoi reads it. A pause of no minutes would run the passes
    // (each with its NetBackup commands, logins and imports) back to back.
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value <= 0) {
        LOGGER_WARN("IMPORTINTERNAL %s is not a positive number of minutes, %d minutes are used", text.c_str(),
                    static_cast<int>(DEFAULT_INTERVAL_MINUTES));
        return DEFAULT_INTERVAL_MINUTES;
    }
    return static_cast<mp_int64>(value);
}

void AutoImportThread::RunOnce()
{
    StorageServerToDiskPoolMap servers = GetStorageServerToDiskPoolMap();
    for (const auto& server : servers) {
        DiskPoolToDiskVolumeMap pools = server.second;
        (void)Execute(server.first, pools);
    }
}

DiskPoolToDiskVolumeMap AutoImportThread::GetDiskpoolToDiskVolumeMap()
{
    DiskPoolToDiskVolumeMap pools;
    ost_common::CommandResult result;
    const ost_common::CommandPaths paths = ost_common::GetCommandPaths();
    (void)ost_common::RunCommand({paths.nbdevquery, "-listdv", "-stype", PRODUCT_NAME}, result, nullptr,
                                 paths.limits.nbdevquery);
    for (const std::string& line : ost_common::OutputLines(result.output)) {
        std::vector<std::string> fields = ost_common::OutputFields(line);
        if (fields.size() <= VOLUME_FIELD) {
            continue;  // too short to name a pool and a volume
        }
        pools[fields[POOL_FIELD]].insert(fields[VOLUME_FIELD]);
    }
    return pools;
}

StorageServerToDiskPoolMap AutoImportThread::GetStorageServerToDiskPoolMap()
{
    StorageServerToDiskPoolMap servers;
    DiskPoolToDiskVolumeMap volumes = GetDiskpoolToDiskVolumeMap();
    if (volumes.empty()) {
        return servers;
    }
    ost_common::CommandResult result;
    const ost_common::CommandPaths paths = ost_common::GetCommandPaths();
    (void)ost_common::RunCommand({paths.nbdevquery, "-listdp", "-stype", PRODUCT_NAME}, result, nullptr,
                                 paths.limits.nbdevquery);
    for (const std::string& line : ost_common::OutputLines(result.output)) {
        std::vector<std::string> fields = ost_common::OutputFields(line);
        if (fields.size() <= POOL_FIELD) {
            continue;  // too short to name a pool
        }
        const std::string& pool = fields[POOL_FIELD];
        const std::string& server = fields.back();
        LOGGER_DBG("listdp result, diskpool -> %s, server ->%s, size -> %d", pool.c_str(),
                   server.c_str(), static_cast<int>(fields.size()));
        auto found = volumes.find(pool);
        if (found != volumes.end()) {
            (void)servers[server].insert(*found);  // an entry already there stays
        }
    }
    return servers;
}

mp_int32 AutoImportThread::Execute(const std::string& server, DiskPoolToDiskVolumeMap& pools)
{
    const std::string name = PRODUCT_NAME + ":" + server;
    // The name comes from NetBackup's listing and becomes a directory and a REST address.
    if (!ost_common::IsSafeAddress(server)) {
        LOGGER_ERR("Failed to initialize storage server: %s", name.c_str());
        return -1;
    }
    std::unique_ptr<VelmoraStorageServer> storageServer;
    try {
        storageServer.reset(new VelmoraStorageServer(name));
    } catch (...) {
        LOGGER_ERR("Failed to initialize storage server: %s", name.c_str());
        return -1;
    }
    if (storageServer->Init() != 0) {
        LOGGER_ERR("Failed to initialize storage server: %s", name.c_str());
        return -1;
    }
    std::vector<LSU*>* lsus = storageServer->GetLSUList();
    if (lsus == nullptr) {
        LOGGER_ERR("LSU list is null for storage server: %s", name.c_str());
        return -1;
    }
    // Images are expired only in the snapshot mode: a pass whose mode is not known is skipped.
    mp_string fileCopy;
    if (!ost_common::ReadConfigInfo("FILE_COPY", fileCopy)) {
        LOGGER_ERR("FILE_COPY could not be read: the Auto-Import pass for %s is skipped", name.c_str());
        return -1;
    }
    for (LSU* lsu : *lsus) {
        VelmoraLSU* velmoraLsu = dynamic_cast<VelmoraLSU*>(lsu);
        if (velmoraLsu == nullptr) {
            LOGGER_WARN("Failed to convert LSU");
            continue;
        }
        LSUInfo* info = velmoraLsu->GetInfo();
        if (info == nullptr || (info->flags & LSU_FLAG_REPLICATION_TARGET) == 0) {
            continue;
        }
        const std::string lsuName = velmoraLsu->GetFileSystemName();
        for (auto pool = pools.begin(); pool != pools.end();) {
            if (pool->second.count(lsuName) == 0 || velmoraLsu->MountLSU() != 0) {
                ++pool;
                continue;
            }
            std::map<mp_string, mp_string> mounts = velmoraLsu->GetMountPointsMap();
            if (mounts.empty()) {
                ++pool;
                continue;
            }
            if (fileCopy != TRUE_TEXT) {
                (void)ExpireBackupImages(mounts.begin()->second);
            }
            ImportPool(velmoraLsu->GetEventSpoolPath(), pool->first);
            pool = pools.erase(pool);
        }
    }
    return 0;
}

mp_int32 AutoImportThread::ExpireBackupImages(std::string mountDirectory) const
{
    std::vector<std::string> backupIds;
    if (!ReadDeletedBackupList(mountDirectory, backupIds)) {
        return 0;
    }
    const std::string bpimage = ost_common::GetCommandPaths().bpimage;
    for (std::string backupId : backupIds) {
        if (!backupId.empty() && backupId.back() == '\r') {
            backupId.pop_back();
        }
        if (backupId.empty()) {
            continue;
        }
        mp_string output;
        if (ost_common::ExpireBackupCopy(backupId, &output) != 0) {
            continue;  // refused or not started (ERR record)
        }
        LOGGER_DBG("Executed command <%s>", (bpimage + " -deletecopy 1 -backupid " + backupId).c_str());
        if (!output.empty()) {
            LOGGER_ERR("Failed to delete backup <%s> ", backupId.c_str());
        } else {
            LOGGER_DBG("Succeeded to delete backup <%s> ", backupId.c_str());
        }
    }
    return 0;
}

// Mounting an LSU's file system: the disk-volume gate, the mounts found again in the mount
// listing, NFS mounts per logic IP, the Rivelink mount, unmounts, the logic IPs and the
// deletions left for the next mount.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/CommandPaths.h"
#include "common/Common.h"
#include "common/File.h"
#include "image/ImageNames.h"
#include "common/Log.h"
#include "commands/MountCommands.h"
#include "commands/MountListing.h"
#include "common/NameCheck.h"
#include "commands/NetBackupCommands.h"
#include "lsu/PendingDeletes.h"
#include "common/ProductConstants.h"
#include "appliance/SessionFile.h"
#include "base/ShareAccess.h"
#include "base/TestSeams.h"
#include "common/Utils.h"
#include "lsu/VelmoraLSU.h"

namespace {

const int UMOUNT_ATTEMPTS = 3;
const char* const UMOUNT_FLAGS = "-lf";
const char* const RIVELINK_DIR = "rivelink";
const char* const SNAPSHOT_DIR = "/.snapshot";
// Fields of a logic IP line: server address, (unused), file system, then the IPs.
const size_t LOGIC_IP_FIRST_FIELD = 3;
const size_t LOGIC_IP_MIN_FIELDS = 4;

// True when `mountPoint` (as the listing shows it) is a directory directly under `home`
// (the home without its trailing "/"): the only mounts an LSU may examine or unmount, so an
// LSU whose name begins another LSU's name never reaches the other's mounts.
bool IsDirectlyUnder(const mp_string& home, const mp_string& mountPoint)
{
    if (home.empty()) {
        return false;
    }
    mp_string point = ost_common::NormaliseMountPoint(mountPoint);
    mp_string prefix = home + "/";
    if (point.size() <= prefix.size() || point.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return point.find('/', prefix.size()) == mp_string::npos;
}

// Whether the mount listing shows a mount on `mountPoint`; true when the listing cannot be read
// (its failure an ERR record, DBG when `quiet`).
bool IsStillMounted(const mp_string& mountPoint, bool quiet)
{
    std::vector<ost_common::MountEntry> entries;
    if (!ost_common::ReadMountListing(entries, quiet)) {
        return true;  // unknown: do not claim it is gone
    }
    const mp_string wanted = ost_common::NormaliseMountPoint(mountPoint);
    for (const ost_common::MountEntry& entry : entries) {
        if (ost_common::NormaliseMountPoint(entry.mountPoint) == wanted) {
            return true;
        }
    }
    return false;
}

// A logic IP becomes part of an NFS source ("<ip>:/<fs>") and a directory name: an address
// without ":" or brackets (which the source form cannot carry) that is also a safe name.
bool IsUsableLogicIp(const mp_string& ip)
{
    return ost_common::IsSafeAddress(ip) && ost_common::IsSafeName(ip) &&
           ip.find_first_of(":[]") == mp_string::npos;
}

// The lock that serialises the mounting of one file system of one server in this process:
// several LSU objects (one per LSU query) stand for the same file system and its mounts.
std::mutex& MountLockOf(const mp_string& host, const mp_string& fileSystem)
{
    static std::mutex* registryLock = new std::mutex();
    static std::map<mp_string, std::unique_ptr<std::mutex>>* locks =
        new std::map<mp_string, std::unique_ptr<std::mutex>>();
    std::lock_guard<std::mutex> hold(*registryLock);
    std::unique_ptr<std::mutex>& lock = (*locks)[host + "/" + fileSystem];
    if (!lock) {
        lock.reset(new std::mutex());
    }
    return *lock;
}

}  // namespace

int VelmoraLSU::MountLSU(bool quiet)
{
    const int failure = quiet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR;
    const mp_string fileSystem = GetFileSystemName();
    std::lock_guard<std::mutex> serial(MountLockOf(m_serverInfo.host, fileSystem));
    if (!ost_common::IsDiskVolume(fileSystem, m_serverInfo.diskType, m_serverInfo.host)) {
        VELMORA_LOG_AT(failure, "FileSystemName (%s) is not DiskVolume", fileSystem.c_str());
        return -1;
    }
    // After every successful mount, Rivelink or NFS, the deletions recorded while the file system
    // could not be reached are carried out: the host was told they are recorded.
    if (IsUseRivelink()) {
        if (CheckMountPointAvailability(true, quiet) == 0) {
            LOGGER_DBG("Already Mounted FileSystem (%s) By Rivelink", fileSystem.c_str());
            DeleteInvalidImage(m_serverInfo.host, fileSystem);
            return 0;
        }
        if (MountByRivelink(quiet) == 0) {
            LOGGER_DBG("Mount FileSystem (%s) By Rivelink Success", fileSystem.c_str());
            DeleteInvalidImage(m_serverInfo.host, fileSystem);
            return 0;
        }
    }
    if (CheckMountPointAvailability(false, quiet) == 0) {
        LOGGER_DBG("Already Mounted FileSystem (%s) By NFS", fileSystem.c_str());
        DeleteInvalidImage(m_serverInfo.host, fileSystem);
        return 0;
    }
    if (MountByNFS(quiet) != 0) {
        LOGGER_INFO("Mount FileSystem (%s) Failed", fileSystem.c_str());
        return -1;
    }
    LOGGER_DBG("Mount FileSystem (%s) By NFS Success", fileSystem.c_str());
    DeleteInvalidImage(m_serverInfo.host, fileSystem);
    return 0;
}

int VelmoraLSU::CheckMountPointAvailability(bool rivelink, bool quiet)
{
    const mp_string home = GetFileSystemMountedTargetHome();
    std::map<mp_string, mp_string> found;
    std::vector<ost_common::MountEntry> entries;
    int result = 0;
    if (!ost_common::ReadMountListing(entries, quiet)) {
        result = -1;
    }
    for (const ost_common::MountEntry& entry : entries) {
        if (result != 0) {
            break;
        }
        if (!IsDirectlyUnder(home, entry.mountPoint)) {
            continue;  // not this LSU's: never examined, never unmounted
        }
        const mp_string& source = entry.source;
        const mp_string& target = entry.mountPoint;
        LOGGER_DBG("CheckMountPoint (%s) on (%s)", source.c_str(), target.c_str());
        bool expected = rivelink ? RivelinkMountPointCheck(source, target) : NFSMountPointCheck(source, target, quiet);
        if (!expected) {
            LOGGER_WARN("RivelinkMountPointCheck false  %s", target.c_str());
            (void)UmountLSU(target, quiet);
            continue;
        }
        if (File::CheckDirAccess(target) != 0) {
            LOGGER_WARN("Failed to access existing mount point  %s", target.c_str());
            (void)UmountLSU(target, quiet);
            result = -1;
            break;
        }
        found.insert(std::make_pair(source, target));
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_mountPoints.swap(found);
    if (result != 0) {
        return -1;
    }
    return m_mountPoints.empty() ? -1 : 0;
}

bool VelmoraLSU::RivelinkMountPointCheck(const mp_string& source, const mp_string& target)
{
    const mp_string expectedSource = ConstructMountSourcePathUsingRivelink();
    const mp_string expectedTarget = GetFileSystemMountedTargetHome() + "/" + RIVELINK_DIR;
    LOGGER_DBG("RivelinkMountPointCheck:mSource(%s) on mTarget(%s)", expectedSource.c_str(), expectedTarget.c_str());
    return source == expectedSource && ost_common::NormaliseMountPoint(target) == expectedTarget;
}

bool VelmoraLSU::NFSMountPointCheck(const mp_string& source, const mp_string& target, bool quiet)
{
    if (QueryLogicIPsForLSU(quiet) != 0) {
        // Without a list of logic IPs every mount under the home counts as the LSU's own.
        VELMORA_LOG_AT(quiet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR, "Read Logic IP from config file faild");
        return true;
    }
    bool snapshot = false;
    if (!MountsShowPairSnapshot(snapshot, quiet)) {
        // Which source is the LSU's own is not known: the mount is kept, as above.
        return true;
    }
    for (const mp_string& ip : GetLogicIPs()) {
        if (ConstructMountSourcePathUsingNFS(ip, snapshot) != source) {
            continue;
        }
        const mp_string expectedTarget = GetFileSystemMountedTargetHome() + "/" + ip;
        if (ost_common::NormaliseMountPoint(target) != expectedTarget) {
            LOGGER_DBG("Match Target: Unexpected mount (%s) on (%s)", source.c_str(), target.c_str());
            return false;
        }
        LOGGER_DBG("Expected mount mount (%s) on (%s)", source.c_str(), target.c_str());
        return true;
    }
    LOGGER_DBG("Find Source: Unexpected mount (%s) on (%s)", source.c_str(), target.c_str());
    return false;
}

int VelmoraLSU::MountByNFS(bool quiet)
{
    const int failure = quiet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR;
    LOGGER_INFO("Try mount fileSystem by NFS");
    if (QueryLogicIPsForLSU(quiet) != 0) {
        VELMORA_LOG_AT(failure, "Read Logic IP from config file faild");
        return -1;
    }
    bool snapshot = false;
    if (!MountsShowPairSnapshot(snapshot, quiet)) {
        VELMORA_LOG_AT(failure, "Mount FileSystem By NFS falied: the mount source is not known");
        return -1;
    }
    const std::vector<mp_string> ips = GetLogicIPs();
    const mp_string fileSystem = GetFileSystemName();
    for (const mp_string& ip : ips) {
        const mp_string source = ConstructMountSourcePathUsingNFS(ip, snapshot);
        bool mounted = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            mounted = m_mountPoints.count(source) != 0;
        }
        if (mounted) {
            LOGGER_DBG("(%s) already mounted by (%s)", fileSystem.c_str(), ip.c_str());
            continue;
        }
        const mp_string directory = GetFileSystemMountedTargetHome() + "/" + ip + "/";
        ost_common::CreatePath(directory);
        if (ost_common::MountWithoutRivelink(source, directory, quiet) != 0) {
            continue;  // logged by the mount step; the other IPs are still tried
        }
        std::lock_guard<std::mutex> hold(m_lock);
        m_mountPoints.insert(std::make_pair(source, directory));
        LOGGER_INFO("Mount (%s) by NFS logincIp (%s) success", fileSystem.c_str(), ip.c_str());
    }
    size_t count = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        count = m_mountPoints.size();
    }
    if (count == 0 || count > ips.size()) {
        VELMORA_LOG_AT(failure, "Mount FileSystem By NFS falied");
        return -1;
    }
    return 0;
}

int VelmoraLSU::MountByRivelink(bool quiet)
{
    LOGGER_INFO("Try mount fileSystem by rivelink");
    const mp_string source = ConstructMountSourcePathUsingRivelink();
    const mp_string directory = GetImagePath() + RIVELINK_DIR;
    ost_common::CreatePath(directory);
    if (ost_common::MountWithRivelink(GetServerIP(), source, directory, quiet) != 0) {
        VELMORA_LOG_AT(quiet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR, "Mount fileSystem (%s) by rivelink failed",
                       GetFileSystemName().c_str());
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_mountPoints.insert(std::make_pair(source, directory));
    }
    LOGGER_INFO("Mount fileSystem (%s) by rivelink success", GetFileSystemName().c_str());
    return 0;
}

int VelmoraLSU::UmountLSU(const mp_string& mountPoint, bool quiet) const
{
    const mp_string command = "umount " + mountPoint + " " + UMOUNT_FLAGS;
    if (!IsDirectlyUnder(GetFileSystemMountedTargetHome(), mountPoint) ||
        !ost_common::IsSafeAbsolutePath(mountPoint)) {
        LOGGER_ERR("Refused to unmount %s: not a mount of this LSU", mountPoint.c_str());
        return -1;
    }
    const ost_common::CommandPaths paths = ost_common::GetCommandPaths();
    const std::vector<mp_string> argv = {paths.umount, mountPoint, UMOUNT_FLAGS};
    for (int attempt = 0; attempt < UMOUNT_ATTEMPTS; ++attempt) {
        ost_common::CommandResult result;
        bool ran = ost_common::RunCommand(argv, result, nullptr, paths.limits.umount) == 0;
        // Its exit status decides, and a mount point that is no longer listed is unmounted
        // whatever umount said (it may have been gone already).
        if ((ran && result.exitStatus == 0) || !IsStillMounted(mountPoint, quiet)) {
            LOGGER_DBG("Succeeded to execute umount command: %s", command.c_str());
            return 0;
        }
    }
    VELMORA_LOG_AT(quiet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR, "Failed to execute umount command: %s", command.c_str());
    return -1;
}

int VelmoraLSU::QueryLogicIPsForLSU(bool quiet)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_logicIPs.clear();
    }
    std::vector<std::string> lines;
    if (File::ReadFile(MOUNT_IP_FILE, lines) != 0) {
        VELMORA_LOG_AT(quiet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR, "Failed to read config file %s", MOUNT_IP_FILE.c_str());
        return -1;
    }
    for (const std::string& line : lines) {
        if (line.find(' ') != std::string::npos) {
            FillLogicIPs(line, quiet);
        }
    }
    std::lock_guard<std::mutex> hold(m_lock);
    LOGGER_DBG("Total number of retrieved logic IPs is: %d", static_cast<int>(m_logicIPs.size()));
    return m_logicIPs.empty() ? -1 : 0;
}

void VelmoraLSU::FillLogicIPs(const mp_string& record, bool quiet)
{
    LOGGER_DBG("mountIpRecord:%s", record.c_str());
    std::vector<std::string> fields;
    ost_common::SplitStrBySpace(fields, record);
    LOGGER_DBG("mountIpRecord size:%d", static_cast<int>(fields.size()));
    if (fields.size() < LOGIC_IP_MIN_FIELDS || fields[0] != GetServerIP() ||
        fields[2] != GetFileSystemName()) {
        return;
    }
    std::vector<mp_string> taken;
    for (size_t i = LOGIC_IP_FIRST_FIELD; i < fields.size(); ++i) {
        mp_string ip = fields[i];
        LOGGER_DBG("logicIP:%s, size: %d", ip.c_str(), static_cast<int>(ip.size()));
        if (ip.size() <= 1) {
            continue;
        }
        char last = ip[ip.size() - 1];
        if (last < '0' || last > '9') {
            ip.erase(ip.size() - 1);  // a trailing carriage return or comma
        }
        if (!IsUsableLogicIp(ip)) {
            VELMORA_LOG_AT(quiet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR, "Refused logic IP %s for LSU %s", ip.c_str(),
                           GetFileSystemName().c_str());
            continue;
        }
        LOGGER_DBG("Retrieved logic IP %s for LSU %s", ip.c_str(), GetFileSystemName().c_str());
        taken.push_back(ip);
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_logicIPs.insert(m_logicIPs.end(), taken.begin(), taken.end());
}

std::vector<mp_string> VelmoraLSU::GetLogicIPs()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_logicIPs;
}

mp_string VelmoraLSU::ConstructMountSourcePathUsingNFS(const mp_string& ip, bool snapshot)
{
    mp_string source = ip + ":/" + GetFileSystemName();
    if (snapshot) {
        source += mp_string(SNAPSHOT_DIR) + "/" + ost_common::ConstructReplicationTargetSuffix(GetReplicationPairId());
        LOGGER_DBG("FILE_COPY is False, Mount by sanpshot -> %s", source.c_str());
    }
    LOGGER_DBG("ConstructMountSourcePathUsingNFS (%s)", source.c_str());
    return source;
}

bool VelmoraLSU::MountsShowPairSnapshot(bool& snapshot, bool quiet)
{
    snapshot = false;
    if (IsUseRivelink() || !IsReplicationTarget()) {
        return true;
    }
    mp_string fileCopy;
    if (!ost_common::ReadConfigInfo("FILE_COPY", fileCopy)) {
        VELMORA_LOG_AT(quiet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR,
                       "FILE_COPY could not be read: whether LSU %s is mounted through its replication pair's "
                       "snapshot is not known", GetFileSystemName().c_str());
        return false;
    }
    snapshot = fileCopy != TRUE_TEXT;
    return true;
}

mp_string VelmoraLSU::ConstructMountSourcePathUsingRivelink() const
{
    return "/" + GetFileSystemName();
}

void VelmoraLSU::DeleteInvalidImage(const mp_string& host, const mp_string& fileSystem)
{
    const mp_string path = PendingDeleteListPath(host, fileSystem);
    LOGGER_DBG("Enter to DeleteInvalidImage %s", path.c_str());
    if (path.empty()) {
        return;
    }
    // Appends of other processes wait for the lock until the list was carried out.
    SessionFileLock listLock(path, true);
    std::vector<std::string> lines;
    int read = listLock.Held() ? ReadPendingDeletes(path, lines) : -1;
    if (read < 0) {
        LOGGER_ERR("Failed to read delete file %s", path.c_str());
        return;
    }
    // A list an earlier version kept under the old name is taken over once (locked on its own
    // descriptor): its lines join this list and it goes once they are stored here.
    const mp_string legacy = LegacyPendingDeleteListPath(host, fileSystem);
    share::ScopedFd legacyLock;
    std::vector<std::string> legacyLines;
    if (!legacy.empty() && LockAndReadLegacyPendingDeletes(legacy, legacyLines, legacyLock) != 0) {
        legacyLines.clear();
    }
    if (read != 0 && legacyLines.empty()) {
        return;  // no list
    }
    lines.insert(lines.end(), legacyLines.begin(), legacyLines.end());
    // Each entry is deleted as the host's delete would do it (a header image's backup recorded
    // first, through the checked mount directory); what could not be done stays listed.
    std::vector<std::string> left;
    for (const std::string& line : lines) {
        std::vector<std::string> fields = ost_common::SplitStr(line, " ");
        if (fields.size() < 2 || !AreSafeImageNames(fields[0], fields[1])) {
            // Nothing can ever be made of it: it is dropped.
            LOGGER_ERR("Skipped pending-delete line <%s> of %s", line.c_str(), path.c_str());
            continue;
        }
        ImageDefinition definition;
        definition.basename = fields[0];
        definition.date = fields[1];
        if (DeleteImage(definition) != 0) {
            LOGGER_ERR("Failed to delete file %s", definition.basename.c_str());
            left.push_back(line);
        }
    }
    RunTestSeam(GetTestSeams().beforePendingDeleteRemove);
    if (StorePendingDeletes(path, left) && !legacyLines.empty()) {
        LOGGER_INFO("Pending deletions of %s taken over by %s", legacy.c_str(), path.c_str());
        (void)StorePendingDeletes(legacy, {});
    }
}

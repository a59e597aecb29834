/*
 * Runs NetBackup's nbdevquery, nbdevconfig, bpimage and bpimport from argument vectors and reads
 * what they print as lines of blank-separated fields. Disk-volume lookups join two listings: the
 * pool list, kept only for lines whose last field is the storage server, and the volume list,
 * where field 2 is the pool and field 4 the volume. IsDiskVolume resets a matched volume that the
 * detailed query shows as down. The import runs bpimport's catalogue step, then a preview, then
 * the real import only when the preview printed something. Names from the caller are checked by
 * NamesAreSafe before any command runs, and pool names read from a listing are checked before they
 * are passed on or returned.
 */
#include "commands/NetBackupCommands.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "commands/CommandOutput.h"
#include "common/CommandPaths.h"
#include "common/Common.h"
#include "common/Log.h"
#include "common/ProductConstants.h"

namespace ost_common {

namespace {
// Zero-based indexes into OutputFields: the pool is the second field of lines in both listings,
// and the volume is the fourth field of a volume line.
const size_t POOL_FIELD = 1;    // field 2, counted from 1
const size_t VOLUME_FIELD = 3;  // field 4
const char* const STATUS_KEY = "Status";
const char* const DOWN_VALUE = "DOWN";
const size_t MAX_BACKUP_ID_LENGTH = 255;

// Runs a NetBackup command; its output, "" when it could not run. A non-zero exit status is
// logged; *exitedWell (when not null) tells whether it ran and exited with 0. `heldFd` (a lock's
// open file, -1 none) stays open until the command has ended (RunCommand).
mp_string RunNetBackup(const std::vector<mp_string>& argv, int timeLimitMs, bool* exitedWell = nullptr,
                       int heldFd = -1)
{
    CommandResult result;
    // The output is returned even when the exit status is non-zero; only *exitedWell tells a clean
    // exit apart from the rest.
    bool ran = RunCommand(argv, result, nullptr, timeLimitMs, heldFd) == 0;
    if (ran && result.exitStatus != 0) {
        LOGGER_WARN("%s ended with exit status %d.", argv[0].c_str(), result.exitStatus);
    }
    if (exitedWell != nullptr) {
        *exitedWell = ran && result.exitStatus == 0;
    }
    return result.output;
}

bool NamesAreSafe(std::initializer_list<const std::string*> names)
{
    // Stops at the first refused name, so later names are neither checked nor logged.
    for (const std::string* name : names) {
        if (!IsSafeName(*name)) {
            LOGGER_ERR("Refused NetBackup command argument \"%s\".", name->c_str());
            return false;
        }
    }
    return true;
}

std::vector<std::string> ListVolumes(const std::string& stype)
{
    const CommandPaths paths = GetCommandPaths();
    // The volume list of every pool of the storage type, one string per line.
    return OutputLines(RunNetBackup({paths.nbdevquery, "-listdv", "-stype", stype}, paths.limits.nbdevquery));
}

// The pools of a pool listing, in listing order, whose storage server (the last field of the
// line) is `server`.
std::vector<std::string> PoolsOfServer(const mp_string& poolOutput, const std::string& server)
{
    std::vector<std::string> pools;
    for (const std::string& line : OutputLines(poolOutput)) {
        std::vector<std::string> fields = OutputFields(line);
        // At least three fields are needed so that field 2 and the last field are different
        // fields; "DP x server1" gives pool "x" when `server` is "server1".
        if (fields.size() > POOL_FIELD + 1 && fields.back() == server) {
            pools.push_back(fields[POOL_FIELD]);
        }
    }
    return pools;
}
}  // namespace

std::vector<std::string> OutputFields(const std::string& line)
{
    return SplitStr(line, " ");
}

bool VolumeQueryShowsDown(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        size_t colon = line.find(':');
        // Without a colon, the whole line is both key and value. The key word is the key up to its
        // first blank, so "Status : DOWN" gives key word "Status" and value " DOWN", whose
        // characters 1 to 4 are compared.
        std::string key = colon == std::string::npos ? line : line.substr(0, colon);
        std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
        std::string keyWord = key.substr(0, key.find(' '));
        if (keyWord == STATUS_KEY && value.size() >= 5 && value.compare(1, 4, DOWN_VALUE) == 0) {
            return true;
        }
    }
    return false;
}

mp_bool IsDiskVolume(mp_string fsName, std::string stype, std::string server)
{
    if (!NamesAreSafe({&fsName, &stype})) {
        return 0;
    }
    const CommandPaths paths = GetCommandPaths();
    mp_string poolOutput = RunNetBackup({paths.nbdevquery, "-listdp", "-stype", stype}, paths.limits.nbdevquery);
    mp_string volumeOutput = RunNetBackup({paths.nbdevquery, "-listdv", "-stype", stype}, paths.limits.nbdevquery);
    // Either list printing nothing, whether the command failed or found nothing, ends the check
    // before any matching.
    if (poolOutput.empty() || volumeOutput.empty()) {
        LOGGER_WARN("LSU %s is NOT disk volume.", fsName.c_str());
        return 0;
    }
    // The volume list is split once and then scanned again for each pool, in pool-list order.
    std::vector<std::vector<std::string>> volumes;
    for (const std::string& line : OutputLines(volumeOutput)) {
        volumes.push_back(OutputFields(line));
    }
    for (const std::string& pool : PoolsOfServer(poolOutput, server)) {
        for (const std::vector<std::string>& volume : volumes) {
            // A size above 3 also ensures field 1 exists for the pool comparison.
            if (volume.size() > VOLUME_FIELD && volume[POOL_FIELD] == pool && volume[VOLUME_FIELD] == fsName) {
                // The break leaves only the volume loop, so the server's next pool is still tried.
                if (!NamesAreSafe({&pool})) {
                    break;  // a pool that cannot be named to a command does not count
                }
                // The reset's outcome does not change the result; a match returns 1 whatever the
                // reset does.
                ResetDiskVolum(pool, fsName, stype);
                return 1;
            }
        }
    }
    LOGGER_WARN("No disk pool of storage server %s holds %s.", server.c_str(), fsName.c_str());
    return 0;
}

void ResetDiskVolum(std::string diskPool, std::string diskVolume, std::string stype)
{
    if (!NamesAreSafe({&diskPool, &diskVolume, &stype})) {
        return;
    }
    const CommandPaths paths = GetCommandPaths();
    mp_string query = RunNetBackup(
        {paths.nbdevquery, "-listdv", "-stype", stype, "-dp", diskPool, "-dv", diskVolume, "-U"},
        paths.limits.nbdevquery);
    // An empty or unreadable query reply shows nothing down, so no reset runs.
    if (VolumeQueryShowsDown(OutputLines(query))) {
        (void)RunNetBackup({paths.nbdevconfig, "-changestate", "-stype", stype, "-dp", diskPool, "-dv",
                            diskVolume, "-state", "RESET"},
                           paths.limits.nbdevconfig);
    }
}

std::string GetDiskpoolByFsName(mp_string fsName, std::string stype, std::string server)
{
    if (!NamesAreSafe({&fsName, &stype})) {
        return "";
    }
    const CommandPaths paths = GetCommandPaths();
    const std::vector<std::string> pools = PoolsOfServer(
        RunNetBackup({paths.nbdevquery, "-listdp", "-stype", stype}, paths.limits.nbdevquery), server);
    // The volume list is not fetched when the server has no pool. The volume name and the pool
    // membership must both hold on the same line.
    for (const std::string& line : pools.empty() ? std::vector<std::string>() : ListVolumes(stype)) {
        std::vector<std::string> fields = OutputFields(line);
        if (fields.size() > VOLUME_FIELD && fields[VOLUME_FIELD] == fsName &&
            std::find(pools.begin(), pools.end(), fields[POOL_FIELD]) != pools.end()) {
            if (NamesAreSafe({&fields[POOL_FIELD]})) {
                return fields[POOL_FIELD];
            }
            // A matching pool whose name fails the check ends the search, so later lines with the
            // same volume are not tried.
            break;
        }
    }
    LOGGER_WARN("no diskpool lsuname, %s", fsName.c_str());
    return "";
}

bool IsBackupIdArgument(const std::string& backupId)
{
    // An ID that is empty, longer than 255 characters or starts with "-" is refused before its
    // characters are looked at.
    if (backupId.empty() || backupId.size() > MAX_BACKUP_ID_LENGTH || backupId[0] == '-') {
        return false;
    }
    for (unsigned char c : backupId) {
        if (!isalnum(c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

int ExpireBackupCopy(const std::string& backupId, mp_string* output)
{
    // `output` is written at once, so it must not be null; it is left empty on every -1 return.
    output->clear();
    if (!IsBackupIdArgument(backupId)) {
        LOGGER_ERR("Refused backup ID \"%s\".", backupId.c_str());
        return -1;
    }
    CommandResult result;
    const CommandPaths paths = GetCommandPaths();
    if (RunCommand({paths.bpimage, "-deletecopy", "1", "-backupid", backupId}, result, nullptr,
                   paths.limits.bpimage) != 0) {
        return -1;
    }
    // A non-zero exit status still returns 0 together with the output, which callers judge.
    if (result.exitStatus != 0) {
        LOGGER_WARN("bpimage ended with exit status %d.", result.exitStatus);
    }
    *output = result.output;
    return 0;
}

bool ImportBackupImages(mp_string diskPool, std::string stype, int importLockFd)
{
    LOGGER_DBG("ImportBackupImages lsuname, %s", diskPool.c_str());
    if (stype.empty()) {
        stype = PRODUCT_NAME;
    }
    if (!NamesAreSafe({&diskPool, &stype})) {
        return false;
    }
    const CommandPaths paths = GetCommandPaths();
    // `catalogued` records the -create_db_info run. The import goes ahead even when that run
    // failed, but both must succeed for true.
    bool catalogued = false;
    (void)RunNetBackup({paths.bpimport, "-create_db_info", "-stype", stype, "-dp", diskPool}, paths.limits.bpimport,
                       &catalogued, importLockFd);
    LOGGER_DBG("-create_db_info -stype lsuname, %s", diskPool.c_str());
    bool imported = ExcuteImport(diskPool, stype, importLockFd);
    return catalogued && imported;
}

bool ExcuteImport(mp_string diskPool, std::string stype, int importLockFd)
{
    if (!NamesAreSafe({&diskPool, &stype})) {
        return false;
    }
    const CommandPaths paths = GetCommandPaths();
    const mp_string bpimport = paths.bpimport;
    bool previewed = false;
    mp_string preview =
        RunNetBackup({bpimport, "-PM", "-stype", stype, "-dp", diskPool}, paths.limits.bpimport, &previewed,
                     importLockFd);
    if (preview.empty()) {
        LOGGER_DBG("Query import backup data faild, or no new import backup data. %s", diskPool.c_str());
        return previewed;
    }
    for (const std::string& line : OutputLines(preview)) {
        LOGGER_DBG("Phase I import PM result:%s, diskpool%s", line.c_str(), diskPool.c_str());
    }
    // Phase II gets the same pool lock descriptor as phase I; `imported` records whether it exited
    // with 0.
    bool imported = false;
    (void)RunNetBackup({bpimport, "-stype", stype, "-dp", diskPool}, paths.limits.bpimport, &imported, importLockFd);
    LOGGER_DBG("bpimort complete lsuname, %s", diskPool.c_str());
    return previewed && imported;
}

}  // namespace ost_common

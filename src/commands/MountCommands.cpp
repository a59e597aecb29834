// NFS and Rivelink mounts of appliance file systems, and the snapshot directory of a
// replication target.
#include "commands/MountCommands.h"

#include "common/CommandPaths.h"
#include "common/Common.h"
#include "common/File.h"
#include "common/Log.h"
#include "commands/MountListing.h"
#include "common/NameCheck.h"

namespace ost_common {

// nodev,nosuid: the appliance's share holds no devices or set-id programs for the media server.
const char* const NFS_MOUNT_OPTIONS =
    "sync,rw,bg,soft,nointr,rsize=262144,wsize=262144,timeo=150,retrans=2,vers=3,sec=sys,nolock,nodev,nosuid";

namespace {
// Each attempt runs the command again and then reads the mount listing afresh.
const int MOUNT_ATTEMPTS = 3;
const int MOUNT_RETRY_PAUSE_MS = 1;
// The client asks before it mounts; it gets as many "y" answers as it could want (the feed
// stops quietly when it stops reading).
const int RIVELINK_ANSWERS = 64;
// Prefixes of the client's key=value arguments; each is joined to its checked value to make one
// argument.
const char* const RIVELINK_STORAGE_NAME = "storage_name=";
const char* const RIVELINK_FILESYSTEM_NAME = "filesystem_name=";
const char* const RIVELINK_MOUNT_DIR = "mount_dir=";

// Joins the arguments with single spaces, only for log records.
mp_string CommandText(const std::vector<mp_string>& command)
{
    mp_string text;
    for (const mp_string& arg : command) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}
}  // namespace

mp_int32 Mount(const std::vector<mp_string>& command, const mp_string& source, const mp_string& mountPoint,
               const mp_string* input, int timeLimitMs, bool quiet)
{
    const mp_string text = CommandText(command);
    // An empty command makes no attempt and goes straight to the failure record.
    for (int attempt = 0; attempt < MOUNT_ATTEMPTS && !command.empty(); ++attempt) {
        CommandResult result;
        (void)RunCommand(command, result, input, timeLimitMs);  // only the listing tells whether it worked
        std::vector<MountEntry> entries;
        // A listing that cannot be read counts as a failed attempt, the same as a missing mount or
        // a mount point that cannot be reached.
        if (ReadMountListing(entries, quiet) && IsMountedAt(entries, source, mountPoint) &&
            File::CheckDirAccess(mountPoint) == 0) {
            LOGGER_DBG("Succeeded to execute mount command: %s", text.c_str());
            return 0;
        }
        CommSleep(MOUNT_RETRY_PAUSE_MS);
    }
    // Written once, after every attempt has failed.
    VELMORA_LOG_AT(quiet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR, "Failed to execute mount command: %s", text.c_str());
    return -1;
}

mp_int32 MountWithoutRivelink(const mp_string& source, const mp_string& mountPoint, bool quiet)
{
    // `quiet` lowers only Mount's final record; a refused value is always an ERR record.
    if (!IsSafeNfsSource(source) || !IsSafeAbsolutePath(mountPoint)) {
        LOGGER_ERR("Refused to mount NFS source \"%s\" on \"%s\".", source.c_str(), mountPoint.c_str());
        return -1;
    }
    const CommandPaths paths = GetCommandPaths();
    std::vector<mp_string> command = {paths.mount, "-t", "nfs", "-o", NFS_MOUNT_OPTIONS, source, mountPoint};
    return Mount(command, source, mountPoint, nullptr, paths.limits.mount, quiet);
}

mp_int32 MountWithRivelink(const mp_string& storageName, const mp_string& source, const mp_string& mountPoint,
                           bool quiet)
{
    // The storage name must pass as an address and both paths as absolute paths before the command
    // is built.
    if (!IsSafeAddress(storageName) || !IsSafeAbsolutePath(source) || !IsSafeAbsolutePath(mountPoint)) {
        LOGGER_ERR("Refused to mount \"%s\" of Rivelink storage \"%s\" on \"%s\".", source.c_str(),
                   storageName.c_str(), mountPoint.c_str());
        return -1;
    }
    const CommandPaths paths = GetCommandPaths();
    std::vector<mp_string> command = {paths.rivelink,
                                      "mount",
                                      "storage_object",
                                      RIVELINK_STORAGE_NAME + storageName,
                                      RIVELINK_FILESYSTEM_NAME + source,
                                      RIVELINK_MOUNT_DIR + mountPoint};
    mp_string answers;
    // Example: 64 answers make 128 bytes of "y\n" lines on the client's standard input.
    for (int i = 0; i < RIVELINK_ANSWERS; ++i) {
        answers += "y\n";
    }
    return Mount(command, source, mountPoint, &answers, paths.limits.rivelink, quiet);
}

mp_string ConstructReplicationTargetSuffix(const mp_string& pairId)
{
    if (pairId.empty()) {
        return "";
    }
    // Example: "abcde" has length 5, so half is 2 and the parts are "ab" and "cde": with an odd
    // length the second part takes the extra character.
    size_t half = pairId.size() / 2;
    return "rep_" + StringHexToDecString(pairId.substr(0, half)) + "_" + StringHexToDecString(pairId.substr(half));
}

}  // namespace ost_common

/*
 * Keeps one process-wide table of program paths and time limits. The table is built from the
 * product's defaults on first use and never freed. Every read and every replacement goes through
 * one mutex.
 */
#include "common/CommandPaths.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "common/ProductConstants.h"

namespace ost_common {

namespace {
const char* const MOUNT_PROGRAM = "mount";
const char* const UMOUNT_PROGRAM = "umount";
const char* const RIVELINK_CLIENT = "/usr/bin/rivelink";
const char* const RIVELINK_DAEMON = "/opt/plenwick/rivelink/bin/tarnd";

std::mutex g_pathsLock;

CommandPaths& Table()
{
    // Built on the first call. Both callers hold g_pathsLock, so the first use is serialised too.
    static CommandPaths* table = new CommandPaths(DefaultCommandPaths());  // lives until exit
    return *table;
}
}  // namespace

CommandPaths DefaultCommandPaths()
{
    CommandPaths paths;
    paths.mount = MOUNT_PROGRAM;
    paths.umount = UMOUNT_PROGRAM;
    paths.rivelink = RIVELINK_CLIENT;
    paths.rivelinkDaemon = RIVELINK_DAEMON;
    paths.nbdevquery = NBDEVQUERY_CMD;
    paths.nbdevconfig = NBDEVCONFIG_CMD;
    paths.bpimport = BPIMPORT_CMD;
    paths.bpimage = BPIMAGE_CMD;
    return paths;
}

CommandPaths GetCommandPaths()
{
    std::lock_guard<std::mutex> guard(g_pathsLock);
    // Returns a copy, so callers use it after the lock is released.
    return Table();
}

int GzipTimeLimitMs(mp_int64 size)
{
    const CommandTimeLimits limits = GetCommandPaths().limits;
    const mp_int64 mib = 1048576;
    // MiB first: the product cannot overflow for any file size.
    const mp_int64 bySize = size / mib * static_cast<mp_int64>(limits.gzipPer10MiB) / 10;
    // With the default limits, 100 MiB gives 100 * 5000 / 10 = 50000 ms, above the 30000 ms floor.
    // Anything under 1 MiB gives 0, so the floor holds.
    return static_cast<int>(std::min<mp_int64>(INT_MAX, std::max<mp_int64>(limits.gzip, bySize)));
}

mp_void SetCommandPaths(const CommandPaths& paths)
{
    std::lock_guard<std::mutex> guard(g_pathsLock);
    Table() = paths;
}

}  // namespace ost_common

// The programs that the mount, Rivelink and NetBackup wrappers run, in one table. The defaults
// are the product's: "mount" and "umount" looked up in PATH, the Rivelink client and daemon at their install
// paths, NetBackup's administration commands under /usr/openv/netbackup/bin/admincmd/.
//
// SetCommandPaths is the one place a test points the wrappers at other programs; the plug-in
// itself never changes the table. Reads and the change are locked, so any thread may read.
#ifndef VELMORA_COMMAND_PATHS_H
#define VELMORA_COMMAND_PATHS_H

#include "Types.h"

namespace ost_common {

struct CommandPaths {
    mp_string mount;           // lists the mounts (no argument) and mounts NFS file systems
    mp_string umount;          // unmounts an LSU's stray or dead mounts
    mp_string rivelink;        // the Rivelink client
    mp_string rivelinkDaemon;  // the Rivelink daemon's program, looked for among the processes
    mp_string nbdevquery;
    mp_string nbdevconfig;
    mp_string bpimport;
};

// The product's table.
CommandPaths DefaultCommandPaths();
// A copy of the table in use.
CommandPaths GetCommandPaths();
// Replaces the table (tests only).
mp_void SetCommandPaths(const CommandPaths& paths);

}  // namespace ost_common

#endif  // VELMORA_COMMAND_PATHS_H

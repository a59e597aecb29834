// The programs that the mount, Rivelink and NetBackup wrappers run, in one table, with the time
// limits of every command the plug-in runs. The defaults are the product's: "mount" and "umount"
// looked up in PATH, the Rivelink client and daemon at their install paths, NetBackup's
// administration commands under /usr/openv/netbackup/bin/admincmd/.
//
// SetCommandPaths is the one place a test points the wrappers at other programs or shortens their
// time limits; the plug-in itself never changes the table. Reads and the change are locked, so any thread may read.
#ifndef VELMORA_COMMAND_PATHS_H
#define VELMORA_COMMAND_PATHS_H

#include "common/Types.h"

namespace ost_common {

// How long each kind of command may run, in milliseconds, before it is ended with its process
// group and counts as failed (RunCommand). Generous: they only stop a command that hangs (an NFS
// server that never answers, a NetBackup daemon that is down), never a slow one that works.
struct CommandTimeLimits {
    int mount = 10 * 60 * 1000;        // an NFS mount; the listing of the mounts
    int umount = 10 * 60 * 1000;
    int rivelink = 10 * 60 * 1000;     // the Rivelink client's show and mount
    int nbdevquery = 10 * 60 * 1000;
    int nbdevconfig = 10 * 60 * 1000;
    int bpimport = 12 * 60 * 60 * 1000;  // imports a whole disk pool's images
    int bpimage = 30 * 60 * 1000;
    // gzip of the log rotation (found through PATH). It runs outside the logger's and the log
    // folder's locks, so other records never wait for it, but the thread whose record started the
    // rotation does: its limit is short and grows with the file (GzipTimeLimitMs), far above what
    // gzip -9 needs even on a loaded machine. A gzip ended at its limit loses no record (the full
    // log is put back as the live file), writes a WARN record, and marks the failure, so that no
    // process rotates that file again for the retry interval (LogRotationRetry.h).
    int gzip = 30 * 1000;          // the least limit
    int gzipPer10MiB = 5 * 1000;  // for each 10 MiB of the file
};

struct CommandPaths {
    mp_string mount;           // lists the mounts (no argument) and mounts NFS file systems
    mp_string umount;          // unmounts an LSU's stray or dead mounts
    mp_string rivelink;        // the Rivelink client
    mp_string rivelinkDaemon;  // the Rivelink daemon's program, looked for among the processes
    mp_string nbdevquery;
    mp_string nbdevconfig;
    mp_string bpimport;
    mp_string bpimage;
    CommandTimeLimits limits;  // tests shorten them
};

// The time limit of gzip for a log file of `size` bytes, from the table in use.
int GzipTimeLimitMs(mp_int64 size);

// The product's table.
CommandPaths DefaultCommandPaths();
// A copy of the table in use.
CommandPaths GetCommandPaths();
// Replaces the table (tests only).
mp_void SetCommandPaths(const CommandPaths& paths);

}  // namespace ost_common

#endif  // VELMORA_COMMAND_PATHS_H

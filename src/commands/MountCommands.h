// Mounting an appliance file system over NFS or through the Rivelink client, the snapshot
// directory of a replication target, and the two checks that decide whether a storage server
// uses Rivelink.
//
// Every command runs from an argument vector (RunCommand), never through a shell. Every value
// that reaches a command is checked first: a refused one gives an ERR record and the failure
// result, and nothing runs. No state is kept between calls; any thread may call.
#ifndef VELMORA_MOUNT_COMMANDS_H
#define VELMORA_MOUNT_COMMANDS_H

#include <vector>

#include "common/Types.h"

namespace ost_common {

// The mount options of every NFS mount.
extern const char* const NFS_MOUNT_OPTIONS;

// Runs `command` (standard input `input` when given) up to 3 times until the mount listing
// shows exactly `source` on `mountPoint` and the mount point can be stat'ed; the command's
// output and exit status are not looked at, so an existing mount is confirmed as well.
// 1 ms pause after each failed attempt. Each run may take `timeLimitMs` (0: no limit; the two
// wrappers below give their command kind's limit of CommandPaths.h). 0 mounted, -1 not (ERR
// record; DBG when `quiet`: a look that is taken again later, whose call may yet succeed).
mp_int32 Mount(const std::vector<mp_string>& command, const mp_string& source, const mp_string& mountPoint,
               const mp_string* input = nullptr, int timeLimitMs = 0, bool quiet = false);

// mount -t nfs -o <NFS_MOUNT_OPTIONS> <source> <mountPoint>, with source "<ip>:/<path>".
// `quiet` as for Mount.
mp_int32 MountWithoutRivelink(const mp_string& source, const mp_string& mountPoint, bool quiet = false);

// /usr/bin/rivelink mount storage_object storage_name=<storageName> filesystem_name=<source>
// mount_dir=<mountPoint>, every prompt of the client answered with "y". Source is "/" and the
// file-system name; storage name is the storage server's address.
mp_int32 MountWithRivelink(const mp_string& storageName, const mp_string& source, const mp_string& mountPoint,
                           bool quiet = false);

// "rep_<d1>_<d2>": the two halves of a hexadecimal replication-pair ID (the first half
// length/2 characters) in decimal; "" for an empty ID.
mp_string ConstructReplicationTargetSuffix(const mp_string& pairId);

// 1 when a Rivelink daemon process runs on this host, else 0.
mp_bool IsRivelinkServiceRunning();

// 1 when the Rivelink client reports a "Normal" link to `storageName`, else 0.
mp_bool IsRivelinkLinkNormal(mp_string storageName);

// The parse rule of IsRivelinkLinkNormal over the client's output lines: the rows after the
// first line holding both "ID" and "Status" (all lines when there is none); 1 when one of them
// holds "Normal".
mp_bool RivelinkTableShowsNormal(const std::vector<mp_string>& lines);

// True when a process is the Rivelink daemon `daemonPath`: its executable is that program, its
// command name (argv[0]) is that path, or it is that program run as a script (process name the
// program's file name, argv[1] its path). `exe` is the target of /proc/<pid>/exe ("" when
// unknown), `argv` the command line, `comm` the process name.
bool IsRivelinkDaemonProcess(const mp_string& daemonPath, const mp_string& exe, const std::vector<mp_string>& argv,
                             const mp_string& comm);

}  // namespace ost_common

#endif  // VELMORA_MOUNT_COMMANDS_H

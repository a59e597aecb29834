// NetBackup's administration commands as the plug-in uses them: whether a file system is a
// disk volume of a disk pool (and its reset when NetBackup marks it down), the disk pool of a
// file system, and the import of a disk pool's images into NetBackup's catalogue.
//
// The commands run from argument vectors, never through a shell; only what they print counts.
// The file-system name, storage type, disk pool and volume are checked before they reach a
// command: a refused value gives an ERR record and the failure result, and nothing runs.
// Output lines lose their line ends before they are split into fields. No state, no lock of
// their own.
#ifndef VELMORA_NETBACKUP_COMMANDS_H
#define VELMORA_NETBACKUP_COMMANDS_H

#include <string>
#include <vector>

#include "common/Types.h"

namespace ost_common {

// Pools belong to a storage server: a pool counts only when its line of the pool list (pool in
// field 2, storage server in the last field) names `server`, the host of the LSU's server, since
// two appliances may both have a file system of the same name.
//
// 1 when `fsName` is a disk volume (field 4 of a volume-list line) of a pool of `server` that the
// pool list shows for `stype`; the first such pool of the pool list that has it wins, and that
// volume is reset when NetBackup reports it down. 0 otherwise (WARN "LSU %s is NOT disk volume."
// when either list printed nothing).
mp_bool IsDiskVolume(mp_string fsName, std::string stype, std::string server);

// Queries the volume and runs the reset when its "Status" line reads "DOWN"; at most one reset.
void ResetDiskVolum(std::string diskPool, std::string diskVolume, std::string stype);

// The pool of the first volume-list line whose field 4 is `fsName` and whose pool belongs to
// `server`; "" (WARN) when none.
std::string GetDiskpoolByFsName(mp_string fsName, std::string stype, std::string server);

// Builds the catalogue data of the pool's images, then ExcuteImport. An empty storage type
// means "Velmora". True when every command it ran exited with 0 (a refused name, a command that
// could not run or ran out of time, or another exit status is a failed import).
// `importLockFd` (the pool's import lock, -1 none) is handed to each bpimport run, so the lock
// holds until that run has ended even when the caller's process is killed first.
bool ImportBackupImages(mp_string diskPool, std::string stype, int importLockFd = -1);

// Phase I (preview) and, when it printed something, phase II of the import of the pool. True
// when both ran and exited with 0, or phase I did and printed nothing (nothing to import).
bool ExcuteImport(mp_string diskPool, std::string stype, int importLockFd = -1);

// A NetBackup backup ID as one argument may carry it: 1 to 255 letters, digits, ".", "_" and
// "-", not starting with "-".
bool IsBackupIdArgument(const std::string& backupId);

// Expires copy 1 of a backup in NetBackup's catalogue ("bpimage -deletecopy 1 -backupid ID").
// 0 when it ran: *output receives what it printed (anything printed means it failed). -1 when
// the ID is refused (ERR record, nothing runs) or bpimage could not be started.
int ExpireBackupCopy(const std::string& backupId, mp_string* output);

// The blank-separated fields of an output line (runs of blanks are one separator).
std::vector<std::string> OutputFields(const std::string& line);

// The volume-query rule: true when a line's key word (up to the first ":" and then the first
// blank) is "Status" and the four characters after the value's first one are "DOWN".
bool VolumeQueryShowsDown(const std::vector<std::string>& lines);

}  // namespace ost_common

#endif  // VELMORA_NETBACKUP_COMMANDS_H

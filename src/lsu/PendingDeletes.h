// The pending-deletion list of an LSU: images the host deleted while their file system could not
// be reached. The LSU's next mount removes them (VelmoraLSU::DeleteInvalidImage).
//
// The list is /opt/Velmora/conf/pending_delete_<server host>_<LSU name>.list, both names encoded
// (every byte but a letter, a digit or "-" as "%XX"), so that no two LSUs' lists, lock files
// ("<list>.lock", SessionFile.h) or temporaries ("<list>.new") share a name. Its lock is held by
// every append and by the replay from its first read to its rewrite or removal. The list is
// reached without following links. A list under the name of earlier versions,
// delete_<host>_<LSU> (which two LSUs could share), is taken over by the LSU's next replay.
#ifndef VELMORA_PENDING_DELETES_H
#define VELMORA_PENDING_DELETES_H

#include <string>
#include <vector>

#include "base/ShareAccess.h"
#include "ost/sts_types.h"

// The path of the list of a server host and LSU: "" (ERR record) when either name is refused
// or the list's lock file name would not fit in a directory entry.
std::string PendingDeleteListPath(const std::string& serverHost, const std::string& lsuName);

// The list's name of earlier versions: "" when either name is refused or it would not fit.
std::string LegacyPendingDeleteListPath(const std::string& serverHost, const std::string& lsuName);

// Appends "<image name> <date>" to the list: false (ERR record) when the names are refused
// (CheckedImageNames), the list has no usable name, or the append fails.
bool AddDeleteImage(const std::string& serverHost, const std::string& lsuName, const sts_image_def_v10_t* idef);

// Reads the list's lines: 0, 1 when there is no list, -1 (ERR record) when it cannot be read.
// The caller holds the list's lock.
int ReadPendingDeletes(const std::string& path, std::vector<std::string>& lines);

// Locks and reads a list under the name of earlier versions: 0, 1 when there is no list, -1 (ERR
// record) when it cannot be opened, locked or read. The exclusive flock is taken on the list's own
// descriptor (opened without creating it, never through a link), which `held` keeps until the
// caller removed the list: no lock file "<list>.lock" is made or removed, since that name is the
// old list of the LSU "<LSU>.lock".
int LockAndReadLegacyPendingDeletes(const std::string& path, std::vector<std::string>& lines, share::ScopedFd& held);

// Replaces the list by `lines` (velmora::ReplaceFileWhole, FileReplace.h; its temporary file is
// "<list>.new"), or removes it when there are none: false (ERR record) on failure. The caller
// holds the list's lock.
bool StorePendingDeletes(const std::string& path, const std::vector<std::string>& lines);

#endif  // VELMORA_PENDING_DELETES_H

// The pending-deletion list of an LSU: images the host deleted while their file system could not
// be reached. The LSU's next mount removes them (VelmoraLSU::DeleteInvalidImage).
//
// The list is /opt/Velmora/conf/delete_<server host>_<LSU name>; its lock file (the list's path
// + ".lock", SessionFile.h) is held by every append and by the replay from its first read to its
// rewrite or removal. The list is reached without following links.
#ifndef VELMORA_PENDING_DELETES_H
#define VELMORA_PENDING_DELETES_H

#include <string>
#include <vector>

#include "ost/sts_types.h"

// The path of the list of a server host and LSU: "" (ERR record) when either name is refused
// or the list's lock file name would not fit in a directory entry.
std::string PendingDeleteListPath(const std::string& serverHost, const std::string& lsuName);

// Appends "<image name> <date>" to the list: false (ERR record) when the names are refused
// (CheckedImageNames), the list has no usable name, or the append fails.
bool AddDeleteImage(const std::string& serverHost, const std::string& lsuName, const sts_image_def_v10_t* idef);

// Reads the list's lines: 0, 1 when there is no list, -1 (ERR record) when it cannot be read.
// The caller holds the list's lock.
int ReadPendingDeletes(const std::string& path, std::vector<std::string>& lines);

// Replaces the list by `lines` (velmora::ReplaceFileWhole, FileReplace.h; its temporary file is
// "<list>.new"), or removes it when there are none: false (ERR record) on failure. The caller
// holds the list's lock.
bool StorePendingDeletes(const std::string& path, const std::vector<std::string>& lines);

#endif  // VELMORA_PENDING_DELETES_H

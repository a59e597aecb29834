// The copy commands of ost-host: copy an image to an LSU of another storage server, or to every
// replication target of its LSU, through the copy entry points, or into an image of another
// storage server through the extent copy; and list the replication partners of an LSU. Each runs on a storage server the caller opened, prints what it did and
// gives the exit status (0, or 1 when the plug-in reported a failure).
#ifndef VELMORA_TESTBED_HOST_COPY_COMMANDS_H
#define VELMORA_TESTBED_HOST_COPY_COMMANDS_H

#include <string>

#include "credentials.h"
#include "plugin.h"

namespace ost_host {

// How a copy is asked for: at once; recorded in an open image handle and ended later; or queued
// as a named asynchronous copy (task name "ost-host-copy-task") and waited for by name.
enum class CopyMode { kNow, kDeferred, kAsyncNamed };

// Copies image IMAGE/DATE of `lsu` to `to_lsu` of server `to_server` (opened as a target server
// of `server` with `to_credentials` when given, else without any: the plug-in then uses the
// session it stored for that server), or, with an empty `to_server`, to every replication target
// of `lsu`. The copy runs under the operation name `op`.
int CopyImage(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
              const std::string& image, const std::string& date, const std::string& to_server,
              const std::string& to_lsu, const Credentials& to_credentials, const std::string& op,
              CopyMode mode);

// Has the plug-in copy image IMAGE/DATE of `lsu` into the image of the same name and date on
// `to_lsu` of `to_server` (opened as a target server of `server`, with `to_credentials` as
// CopyImage) through the extent copy, as
// the host's optimized duplication does: the target is created, or opened for writing when it is
// already there, and the whole source data is asked for; the host's metadata (the size
// record of a backup) is copied after it. Prints "extent copy done: N bytes"
// as soon as the extent copy itself succeeded (before the images are closed), so that a caller
// tells a failed copy from a failed close.
int CopyExtent(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu,
               const std::string& image, const std::string& date, const std::string& to_server,
               const std::string& to_lsu, const Credentials& to_credentials);

// Prints the replication sources and targets of an LSU.
int ShowReplication(const Plugin& plugin, stsp_server_handle_s* server, const std::string& lsu);

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_COPY_COMMANDS_H

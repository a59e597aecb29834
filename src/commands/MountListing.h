// The system's mount listing, as the mount command prints it without arguments:
// "<source> on <mount point> type <type> (<options>)" per line.
#ifndef VELMORA_MOUNT_LISTING_H
#define VELMORA_MOUNT_LISTING_H

#include <vector>

#include "common/Types.h"

namespace ost_common {

struct MountEntry {
    mp_string source;
    mp_string mountPoint;
    mp_string type;
};

// The entries of a listing text. A line is cut at its first " on " and its last " type "; a
// line without both is skipped.
std::vector<MountEntry> ParseMountListing(const mp_string& listing);

// A path in the form the listing shows it: repeated "/" as one, no trailing "/" (except "/").
mp_string NormaliseMountPoint(const mp_string& path);

// Runs the mount command without arguments and gives its entries; false (ERR record, DBG when
// `quiet`: a look taken again later) when it could not be run.
bool ReadMountListing(std::vector<MountEntry>& entries, bool quiet = false);

// True when `entries` hold a mount of exactly `source` on exactly `mountPoint` (both compared
// whole, the mount point after NormaliseMountPoint).
bool IsMountedAt(const std::vector<MountEntry>& entries, const mp_string& source, const mp_string& mountPoint);

}  // namespace ost_common

#endif  // VELMORA_MOUNT_LISTING_H

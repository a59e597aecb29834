/*
 * Turns the text the mount command prints into source, mount point and type entries, and tells
 * whether a given source is mounted at a given path. ReadMountListing runs the command and hands
 * its output to ParseMountListing. IsMountedAt then scans those entries, passing both its own
 * mount point and each entry's through NormaliseMountPoint before comparing.
 */
#include "commands/MountListing.h"

#include "commands/CommandOutput.h"
#include "common/CommandPaths.h"
#include "common/Common.h"
#include "common/Log.h"

namespace ost_common {

namespace {
const char* const ON_WORD = " on ";
const char* const TYPE_WORD = " type ";
}  // namespace

std::vector<MountEntry> ParseMountListing(const mp_string& listing)
{
    std::vector<MountEntry> entries;
    const mp_string on = ON_WORD;
    const mp_string type = TYPE_WORD;
    for (const mp_string& line : OutputLines(listing)) {
        size_t onAt = line.find(on);
        if (onAt == mp_string::npos) {
            continue;
        }
        size_t pointAt = onAt + on.size();
        // The last " type " is taken, so a mount point that contains " type " stays whole:
        // "/dev/sda1 on /mnt/a type b type ext4 (rw)" gives mount point "/mnt/a type b" and type
        // "ext4". A " type " found before the mount point starts means no type follows " on ".
        size_t typeAt = line.rfind(type);
        if (typeAt == mp_string::npos || typeAt < pointAt) {
            continue;
        }
        size_t typeStart = typeAt + type.size();
        size_t typeEnd = line.find(' ', typeStart);
        MountEntry entry;
        entry.source = line.substr(0, onAt);
        entry.mountPoint = line.substr(pointAt, typeAt - pointAt);
        // The type runs to the next blank, for example "ext4" before " (rw)"; with no blank after
        // it, the rest of the line is taken.
        entry.type = line.substr(typeStart, typeEnd == mp_string::npos ? mp_string::npos : typeEnd - typeStart);
        entries.push_back(entry);
    }
    return entries;
}

mp_string NormaliseMountPoint(const mp_string& path)
{
    mp_string out;
    out.reserve(path.size());
    for (char c : path) {
        // Each run of slashes keeps only its first, so "//mnt///a/" becomes "/mnt/a/" here and
        // "/mnt/a" below. "/" stays "/", since only a longer result loses its trailing slash; an
        // empty path gives "".
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out += c;
    }
    if (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

bool ReadMountListing(std::vector<MountEntry>& entries, bool quiet)
{
    entries.clear();
    CommandResult result;
    const CommandPaths paths = GetCommandPaths();
    // Only a failure to run the command is checked, not its exit status; on failure `entries`
    // stays empty from the clear above.
    if (RunCommand({paths.mount}, result, nullptr, paths.limits.mount) != 0) {
        VELMORA_LOG_AT(quiet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR, "Failed to read the mount listing.");
        return false;
    }
    entries = ParseMountListing(result.output);
    return true;
}

bool IsMountedAt(const std::vector<MountEntry>& entries, const mp_string& source, const mp_string& mountPoint)
{
    const mp_string wanted = NormaliseMountPoint(mountPoint);
    for (const MountEntry& entry : entries) {
        // The source must match exactly as written; only the mount points are normalised, on both
        // sides.
        if (entry.source == source && NormaliseMountPoint(entry.mountPoint) == wanted) {
            return true;
        }
    }
    return false;
}

}  // namespace ost_common

// Reading the event sets that the source side left in an LSU's "event" directory. The directory
// lives on the appliance's file system: its names and bytes are outside input, written by the
// peer or by anyone who can write to that file system. Nothing here trusts them:
//   - a marker counts only when its name is "<host>_<lsu>_<digits><marker suffix>" with a host
//     that is a plain address, an LSU that is a plain name and 1 to 20 decimal digits, and when
//     it is a regular file (symbolic links and other kinds are ignored);
//   - files are opened without following links and read only when they are regular files of a
//     bounded size;
//   - an event record is taken only when it is exactly 12608 bytes and its payload length
//     matches the payload file, the image count inside it and the payload's layout.
// The directory is listed with readdir and lstat, never through a shell.
#ifndef VELMORA_REPLICATED_EVENT_FILES_H
#define VELMORA_REPLICATED_EVENT_FILES_H

#include <time.h>

#include <string>
#include <vector>

#include "ost/sts_types.h"

namespace replication_event {

enum class MarkerKind {
    Complete,   // "_target_complete.txt": the set becomes an event of this server
    TargetAir,  // "_target_targetair.txt": the set asks for an import of the LSU's pool
};

const char* MarkerSuffix(MarkerKind kind);

// True when `name` is a marker of `kind` with valid parts; *base (when not null) receives the
// name without the marker suffix: "<host>_<lsu>_<digits>".
bool ParseMarkerName(const std::string& name, MarkerKind kind, std::string* base);

struct Marker {
    std::string name;  // file name inside the directory
    std::string base;  // name without the marker suffix
    struct timespec mtime;
};

// The markers of `kind` in `directory` (ending with "/"), oldest modification time first, ties
// by name in descending byte order (the order in which the source's sets are to be taken).
// False (WARN record, no markers, none refused) when the directory cannot be read to its end: a
// part of the sets would be taken out of their order. A marker whose entry cannot be examined
// (an I/O error) is left out with a WARN record, neither listed nor refused: its set waits for
// a later listing while the others are taken, so the order holds only among the sets that could
// be examined (a set older than the waiting one may be taken before it).
// *refused (when not null) receives the names of the entries that end with the marker suffix but
// were not taken (bad name, link, not a regular file).
bool ListMarkers(const std::string& directory, MarkerKind kind, std::vector<Marker>* markers,
                 std::vector<std::string>* refused);

// Renames a refused marker `name` of `directory` and the record and payload that share its stem
// to "<name>.bad", so that no later refresh lists them again; the renames act on the entries
// themselves (a link is renamed, never followed), each flushed before the next. When a rename
// or its flush fails (an ERR/WARN record), the entries after it keep their names, the marker
// last of all, for the next refresh. The number of entries renamed.
size_t SetAsideRefusedMarker(const std::string& directory, const std::string& name, MarkerKind kind);

// A record or payload that no marker closes is either still arriving or the rest of a set whose
// sending failed; after this long without a change it is taken for the latter.
constexpr time_t INCOMPLETE_SET_AGE_SECONDS = 24 * 60 * 60;

// Removes the records and payloads of well-formed set names in `directory` that have no marker of
// either kind (known absent: a marker that cannot be examined may be there) and were last changed
// more than `age` seconds before `now`. Nothing is removed when the directory cannot be read to
// its end. The number removed.
size_t RemoveIncompleteSets(const std::string& directory, time_t now, time_t age);

enum class ReadOutcome {
    Ok,
    Missing,     // no such file
    NotRegular,  // a link, directory or other kind of file
    TooLarge,    // longer than the limit given
    Failed,      // could not be opened or read, or grew while it was read
};

// Reads a whole regular file of at most `limit` bytes without following a link.
ReadOutcome ReadRegularFile(const std::string& path, size_t limit, std::vector<unsigned char>* bytes);

// The checks an arrived event set must pass before it becomes an event: the record is exactly
// 12608 bytes; the payload is at least the fixed head long, its source server name is
// NUL-terminated, its image count is at most MAX_IMAGE_COUNT, and the record's payload length
// equals both the payload's size and the length the count gives. "" when the set passes, else
// a short text saying what failed (for the log).
std::string CheckEventSet(const std::vector<unsigned char>& record,
                          const std::vector<unsigned char>& payload);

// The longest payload a reader accepts.
size_t MaxPayloadLength();

}  // namespace replication_event

#endif  // VELMORA_REPLICATED_EVENT_FILES_H

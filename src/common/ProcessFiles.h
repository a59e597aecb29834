// A checked reader of the files that describe this host's processes (/proc/<pid>/...), shared by
// the looks that decide whether another process runs.
#ifndef VELMORA_PROCESS_FILES_H
#define VELMORA_PROCESS_FILES_H

#include <string>

namespace ost_common {

// Reads /proc/<pid>/<file> whole into `raw`, with plain reads (a stream cannot tell a failed
// read from the end of the file). True with `raw` empty for a process that ended meanwhile (or
// was never there) and one of another user that this user may not look at; false (errno set,
// `raw` empty) when the file of a process still there cannot be read otherwise: the caller
// cannot tell what the process is.
bool ReadProcessFile(const std::string& pid, const char* file, std::string& raw);

}  // namespace ost_common

#endif  // VELMORA_PROCESS_FILES_H

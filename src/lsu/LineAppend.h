// Appending one line to a list file that others read line by line (the share's deleted-backup
// list ost_event/ost_delete, the pending-deletion lists): an append that fails leaves the file
// as it was, and a line never starts behind a partial line.
#ifndef VELMORA_LINE_APPEND_H
#define VELMORA_LINE_APPEND_H

#include <string>

// Appends `line` (without its line feed; one is added) to the file open as `fd` with O_APPEND,
// and flushes it; when the file was empty (a list its opener may just have made) the folder open
// as `folderFd` (the one holding the file's name, or -1 for none) is flushed too, so that the
// name survives a power cut with the line. First, a partial last line (no line feed at its end: what a failed append or a
// crash during one left) is cut off, so the new line starts a line of its own. When the write
// moves fewer bytes than the line (a full file system) or fails, or the flush fails, the bytes
// it did move are cut off again (also when the folder's flush fails), so the file ends where it ended before (unless a writer that
// does not take the lock below appended meanwhile: the partial bytes then stay before its line).
// True when the whole line is in the file and flushed; false with errno of the failure
// otherwise. The whole append holds an
// exclusive flock on the open file (waiting for it), so appenders through this function, in any
// process of the host, take turns; the lock failing fails the append. A file that is not a
// regular file of one name (a second hard link) is refused (EMLINK, ERR record): the cuts would
// shorten the file of the other name.
bool AppendWholeLine(int fd, const std::string& line, int folderFd = -1);

#endif  // VELMORA_LINE_APPEND_H

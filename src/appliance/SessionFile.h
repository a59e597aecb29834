// The session file on disk: read whole, rewritten whole, and guarded across processes by an
// advisory lock on a lock file beside it (the session file's path + ".lock", mode 0600). Texts
// in and out are the file's cipher lines; nothing here decrypts. Neither file is opened through
// a symbolic link (the open fails), only regular files are used (a FIFO, device or socket at a
// name is refused without blocking), and a file of more than 16 MiB is not read.
#ifndef VELMORA_SESSION_FILE_H
#define VELMORA_SESSION_FILE_H

#include <string>
#include <vector>

#include "common/Types.h"

// Holds a flock on the session file's lock file for its lifetime: shared for readers, exclusive
// for writers. Held() is false (ERR record) when the lock file cannot be opened or locked.
class SessionFileLock {
public:
    SessionFileLock(const mp_string& sessionFile, bool exclusive);
    ~SessionFileLock();
    SessionFileLock(const SessionFileLock&) = delete;
    SessionFileLock& operator=(const SessionFileLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Creates the file empty with mode 0600 when it is missing. 0, or -1 (no record) with errno
// telling why.
mp_int32 CreateSessionFile(const mp_string& path);

struct stat;

// True when the entry `st` describes (from lstat) can never be read by ReadSessionFile: another
// kind of entry than a regular file, or a file over the size bound.
bool SessionFileNeverReadable(const struct stat& st);

// The file's lines without their line feeds; a missing file gives none. 0, or -1 when the file
// exists but cannot be read (no record).
mp_int32 ReadSessionFile(const mp_string& path, std::vector<mp_string>& lines);

// Replaces the file by one holding each line followed by a line feed, through
// velmora::ReplaceFileWhole (FileReplace.h; temporary file "<path>.tmp", mode 0600). The caller
// holds the exclusive SessionFileLock. 0, or -1 with errno as ReplaceFileWhole leaves it (no
// record but for a link or another kind of entry refused on the way).
mp_int32 WriteSessionFile(const mp_string& path, const std::vector<mp_string>& lines);

#endif  // VELMORA_SESSION_FILE_H

// Small text files as vectors of lines. Every operation reports its outcome as a number and
// writes a log record for each failure; nothing throws, nothing keeps state, no lock is taken.
#ifndef VELMORA_COMMON_FILE_H
#define VELMORA_COMMON_FILE_H

#include <cstdio>
#include <string>
#include <vector>

#include "common/Types.h"

class File {
public:
    // fclose: 0, or -1 with an ERR record.
    static mp_bool CloseFileHandle(FILE* file);
    // 1 when stat (following links) succeeds and the path is not a directory, else 0. Silent.
    static int FileExist(const mp_string& path);
    // Creates the file by opening it with `mode` and closing it. 0 without action for an empty
    // path or an existing file; -1 when the open or close fails.
    static int32_t CreateFile(const mp_string& path, mp_string mode);
    // Appends each line of a text file (without its final "\n"; a "\r" stays; a line ends at
    // its first NUL byte) to `lines`. An empty file clears `lines` and gives 0. -1 for a
    // missing path, a directory, a file that cannot be read, or one larger than MAX_READ_SIZE.
    // A read that fails is a failure (-1, ERR record, `lines` untouched), never the file's end:
    // nothing read before it may be acted on.
    static int32_t ReadFile(mp_string path, std::vector<std::string>& lines);
    // The whole content of a file, bytes as they are (NUL bytes and all), read with the same
    // checks and records as ReadFile: 0, or -1 with `text` untouched. A failed read is a
    // failure, never the file's end.
    static int32_t ReadText(const mp_string& path, std::string& text);
    // Reads the lines of the file open at `fd` as ReadFile does and closes `fd` in every case.
    // -1 with an ERR record naming `path` when it is no regular file, is larger than
    // MAX_READ_SIZE or cannot be read. For files reached without following a link.
    static int32_t ReadOpenFile(int fd, const mp_string& path, std::vector<std::string>& lines);
    // Writes each element followed by "\n" in the given mode ("w+" rewrites, "a+" appends; the
    // file is made 0600 when missing), flushes it to disk and closes it: 0 or -1.
    static int32_t WriteFile(mp_string path, std::vector<std::string>& lines, std::string mode);
    // 1 after a removal was tried (its result is not examined), 0 for a directory (ERR), -1
    // when stat fails (DBG).
    static mp_bool DeleteFile(mp_string path);
    // 0 when no file is there (empty path, missing, or a directory) or it was removed; -1 when
    // the removal failed (ERR).
    static mp_int32 DelFile(const mp_string& path);
    // 0 when stat of the path succeeds; -1 with an ERR record otherwise.
    static int32_t CheckDirAccess(mp_string path);
    // The modification time in whole seconds: 0, or -1 with an ERR record (time unchanged).
    static mp_int32 GetlLastModifyTime(const mp_char* path, mp_time& time);

private:
    // Reads the lines of the open `fd` to its end and closes it; `name` is for the records.
    static int32_t ReadLinesAndClose(int fd, const mp_string& name, std::vector<std::string>& lines);
    // Reads the bytes of the open `fd` to its end and closes it; `name` is for the records.
    static int32_t ReadAllAndClose(int fd, const mp_string& name, std::string& text);
    // Opens `path` and checks it is no larger than MAX_READ_SIZE: the descriptor, or -1.
    static int OpenForRead(const mp_string& path, const mp_string& name);

public:
    // Largest file ReadFile reads: the lists it serves are small.
    static constexpr int32_t MAX_READ_SIZE = 64 * 1024 * 1024;
};

#endif  // VELMORA_COMMON_FILE_H

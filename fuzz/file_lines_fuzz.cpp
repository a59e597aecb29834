// Small product files read as lines (File::ReadFile: the pending-deletion lists, usefulIp.txt,
// file_mountIp.txt, ReplicationRelation.txt, disk_type.txt): whatever bytes the file holds, every
// line taken holds no line feed and no NUL, and there is one line per line feed, plus one for
// bytes after the last.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/File.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/file_lines_fuzz." + std::to_string(getpid());
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return 0;
    }
    const bool whole = fwrite(data, 1, size, out) == size;
    if (fclose(out) != 0 || !whole) {
        return 0;
    }
    std::vector<std::string> lines;
    if (File::ReadFile(path, lines) != 0) {
        __builtin_trap();  // a small regular file is always read
    }
    size_t feeds = 0;
    for (size_t i = 0; i < size; ++i) {
        feeds += data[i] == '\n' ? 1 : 0;
    }
    const size_t expected = feeds + (size > 0 && data[size - 1] != '\n' ? 1 : 0);
    if (lines.size() != expected) {
        __builtin_trap();
    }
    for (const std::string& line : lines) {
        if (line.find('\n') != std::string::npos || line.find('\0') != std::string::npos) {
            __builtin_trap();
        }
    }
    return 0;
}

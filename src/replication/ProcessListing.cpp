#include "replication/ProcessListing.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/Common.h"
#include "common/ProcessFiles.h"

namespace replication_event {

using ost_common::ReadProcessFile;

bool IsDecimalName(const char* name)
{
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

bool ProcessName(const std::string& pid, std::string& name)
{
    const bool known = ReadProcessFile(pid, "comm", name);
    const int readError = errno;
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    errno = readError;
    return known;
}

bool ParentPid(const std::string& pid, long& parent)
{
    parent = -1;
    std::string stat;
    if (!ReadProcessFile(pid, "stat", stat)) {
        return false;
    }
    if (stat.empty()) {
        return true;  // ended meanwhile, or another user's
    }
    // The parent is the field after the state, behind the name's closing parenthesis (the name
    // may itself hold blanks and parentheses).
    size_t close = stat.rfind(')');
    std::vector<std::string> fields =
        close == std::string::npos ? std::vector<std::string>() : ost_common::SplitStr(stat.substr(close + 1), " ");
    if (fields.size() < 2) {
        errno = EINVAL;
        return false;
    }
    parent = std::strtol(fields[1].c_str(), nullptr, 10);
    return true;
}

Lineage LineageOf(const std::string& pid, long ancestor)
{
    const int deepest = 64;  // deeper than any chain of helpers
    std::string current = pid;
    for (int depth = 0; depth < deepest; ++depth) {
        long parent = -1;
        if (!ParentPid(current, parent)) {
            return Lineage::Unread;
        }
        if (parent < 0) {
            // The process itself ended; an ancestor that is gone or refused is none of the
            // ancestor's line (its helpers end with it).
            return depth == 0 ? Lineage::Gone : Lineage::Other;
        }
        if (parent == ancestor) {
            return Lineage::Descendant;
        }
        if (parent <= 1) {
            return Lineage::Other;
        }
        current = std::to_string(parent);
    }
    return Lineage::Other;
}

bool Executable(const std::string& pid, std::string& program)
{
    program.clear();
    char target[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
    if (n < 0) {
        // A process without memory any more (ending, ended, or gone) has no program.
        return errno == ENOENT || errno == ESRCH;
    }
    program.assign(target, static_cast<size_t>(n));
    return true;
}

bool CommandWords(const std::string& pid, std::vector<std::string>& words)
{
    words.clear();
    std::string raw;
    const bool known = ReadProcessFile(pid, "cmdline", raw);
    const int readError = errno;
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        words.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    errno = readError;
    return known;
}

}  // namespace replication_event

#include "lsu/PendingDeletes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/Common.h"
#include "common/DirectorySync.h"
#include "common/File.h"
#include "base/FileReplace.h"
#include "image/ImageNames.h"
#include "common/Log.h"
#include "common/ProductConstants.h"
#include "appliance/SessionFile.h"
#include "base/ShareAccess.h"
#include "lsu/LineAppend.h"
#include "lsu/StorageServer.h"

namespace {

// The list's name: "pending_delete_<host>_<LSU>.list", each name encoded so that it holds no "_"
// and no "." (every byte but a letter, a digit or "-" as "%XX"). The first "_" after the prefix
// then ends the host, the first "." ends the LSU, and the list, its lock ("<list>.lock") and its
// temporary ("<list>.new") of one LSU are names no other LSU's list, lock or temporary takes.
const char* const LIST_PREFIX = "pending_delete_";
const char* const LIST_SUFFIX = ".list";
// The name before version 2 ("delete_<host>_<LSU>"), read once by the LSU's next replay.
const char* const LEGACY_PREFIX = "delete_";
// Longest suffix added to the list's name: the lock file's (".lock"); the temporary ".new" is shorter.
const char* const LOCK_SUFFIX = ".lock";
const char* const TEMPORARY_SUFFIX = ".new";

std::string EncodeName(const std::string& name)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

}  // namespace

std::string PendingDeleteListPath(const std::string& serverHost, const std::string& lsuName)
{
    if (!ost_common::IsSafeName(serverHost) || !ost_common::IsSafeName(lsuName)) {
        LOGGER_ERR("Refused pending deletion list name for server %s, LSU %s", serverHost.c_str(), lsuName.c_str());
        return "";
    }
    const std::string name = LIST_PREFIX + EncodeName(serverHost) + "_" + EncodeName(lsuName) + LIST_SUFFIX;
    if (!share::NameFits(name + LOCK_SUFFIX, "pending deletion list lock")) {
        return "";
    }
    return CONF_DIR + name;
}

std::string LegacyPendingDeleteListPath(const std::string& serverHost, const std::string& lsuName)
{
    if (!ost_common::IsSafeName(serverHost) || !ost_common::IsSafeName(lsuName)) {
        return "";
    }
    const std::string name = LEGACY_PREFIX + serverHost + "_" + lsuName;
    if (name.size() + strlen(LOCK_SUFFIX) > 255) {
        return "";
    }
    return CONF_DIR + name;
}

bool AddDeleteImage(const std::string& serverHost, const std::string& lsuName, const sts_image_def_v10_t* idef)
{
    ImageDefinition names;
    if (!CheckedImageNames(idef, names)) {
        LOGGER_ERR("Refused image name for the pending deletion list of LSU %s", lsuName.c_str());
        return false;
    }
    const std::string path = PendingDeleteListPath(serverHost, lsuName);
    if (path.empty()) {
        return false;
    }
    const std::string line = names.basename + " " + names.date;
    LOGGER_INFO("Enter to AddDeleteImage, %s", line.c_str());
    // The list's lock (any process) keeps the append out of a mount's read-and-rewrite.
    SessionFileLock listLock(path, true);
    // Through its folder, which the first line's append flushes for the list's new name.
    share::ScopedFd folder(listLock.Held() ? share::OpenPath(CONF_DIR, O_RDONLY | O_DIRECTORY) : -1);
    const std::string name = path.substr(path.rfind('/') + 1);
    share::ScopedFd list(folder.get() >= 0 ? share::OpenAt(folder.get(), name, O_RDWR | O_APPEND | O_CREAT, 0600) : -1);
    if (list.get() < 0 || !AppendWholeLine(list.get(), line, folder.get())) {
        LOGGER_ERR("Write file %s Failed!", path.c_str());
        return false;
    }
    return true;
}

int ReadPendingDeletes(const std::string& path, std::vector<std::string>& lines)
{
    lines.clear();
    int fd = share::OpenPath(path, O_RDONLY);
    if (fd < 0 && errno == ENOENT) {
        return 1;
    }
    // A list that cannot be opened or read is a failure, never an empty list.
    if (fd < 0 || File::ReadOpenFile(fd, path, lines) != 0) {
        LOGGER_ERR("Failed to read delete file %s", path.c_str());
        lines.clear();
        return -1;
    }
    return 0;
}

int LockAndReadLegacyPendingDeletes(const std::string& path, std::vector<std::string>& lines, share::ScopedFd& held)
{
    lines.clear();
    held.reset(-1);
    // O_NONBLOCK: a FIFO at the name never holds the open; ReadOpenFile refuses it.
    share::ScopedFd list(share::OpenPath(path, O_RDONLY | O_NONBLOCK));
    if (list.get() < 0) {
        if (errno == ENOENT) {
            return 1;
        }
        LOGGER_ERR("Failed to open the earlier pending deletion list %s, error <%d>", path.c_str(), errno);
        return -1;
    }
    while (flock(list.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            LOGGER_ERR("Failed to lock the earlier pending deletion list %s, error <%d>", path.c_str(), errno);
            return -1;
        }
    }
    const int reader = dup(list.get());
    if (reader < 0 || File::ReadOpenFile(reader, path, lines) != 0) {
        LOGGER_ERR("Failed to read the earlier pending deletion list %s", path.c_str());
        lines.clear();
        return -1;
    }
    held.reset(list.release());
    return 0;
}

bool StorePendingDeletes(const std::string& path, const std::vector<std::string>& lines)
{
    if (lines.empty()) {
        if (share::RemovePath(path) != 0) {
            if (errno == ENOENT) {
                return true;
            }
            LOGGER_ERR("Failed to remove delete file %s, error <%d>", path.c_str(), errno);
            return false;
        }
        // Unflushed, the removal may not survive a power cut: the list would come back and its
        // deletions be made again, by name, at the next mount.
        if (!ost_common::SyncParentDirectory(path)) {
            LOGGER_ERR("Failed to flush the folder of removed delete file %s, error <%d>", path.c_str(), errno);
            return false;
        }
        return true;
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    if (!velmora::ReplaceFileWhole(path, text.data(), text.size(), TEMPORARY_SUFFIX)) {
        LOGGER_ERR("Failed to rewrite delete file %s, error <%d>", path.c_str(), errno);
        return false;
    }
    return true;
}

/*
 * Opens, makes, removes and renames entries below an open directory one path component at a time,
 * so that nothing behind that directory is reached through a link or is the wrong kind of entry.
 * SplitComponents turns a relative path into parts and OpenFolders walks all but the last part
 * with directory-only, no-follow opens. Each At call then checks the last part with fstatat before
 * it acts on it. The Path calls split off a product root or "/", open that as it stands and hand
 * the rest to the matching At call. Failures give -1 with errno kept across closes and logging,
 * and only refusals are logged.
 */
#include "base/ShareAccess.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/Log.h"

namespace share {

namespace {

// The usual longest directory entry name in bytes; NameFits refuses a longer name instead of
// letting a later call cut it short.
const size_t LONGEST_ENTRY_NAME = 255;
// Checked in order by SplitAtRoot, and each one matches only at a component boundary.
const char* const PRODUCT_ROOTS[] = {"/opt/Velmora", "/Velmora"};

// Takes -1 from a failed open without harm; close's result is dropped, so callers that need errno
// save it around this call.
void ScopedClose(int fd)
{
    if (fd >= 0) {
        (void)close(fd);
    }
}

// The components of a relative path: false (EPERM) for "..".
bool SplitComponents(const std::string& relative, std::vector<std::string>& parts)
{
    size_t start = 0;
    // Example: "a//./b/" yields {"a","b"}, since empty and "." parts are skipped and the trailing
    // slash leaves one last empty part before the break; "" yields no part at all.
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        size_t end = slash == std::string::npos ? relative.size() : slash;
        std::string part = relative.substr(start, end - start);
        // Any ".." refuses the whole path, even "a/../a", so a walk never climbs above the
        // directory it starts from.
        if (part == "..") {
            errno = EPERM;
            return false;
        }
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return true;
}

// Logs why an entry on the way was refused, when it was refused (not merely missing).
void ReportRefused(const std::string& relative, const char* what)
{
    // ENOENT and other errors pass without a record so the caller can decide; errno is saved
    // because the log call may change it.
    if (errno == ELOOP || errno == ENOTDIR || errno == EPERM) {
        int error = errno;
        LOGGER_ERR("Refused <%s>: %s is a link or no %s", relative.c_str(), what,
                   error == ENOTDIR ? "folder" : "regular file or folder");
        errno = error;
    }
}

// Opens the folder that holds the last component of `parts` (all but the last), optionally
// making missing folders: a descriptor or -1.
int OpenFolders(int dirFd, const std::vector<std::string>& parts, size_t count, bool make, mode_t mode)
{
    // The walk works on a duplicate, so each step can close `current` the same way and the
    // caller's dirFd stays open; with count 0 this duplicate itself is the result.
    int current = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; i < count && current >= 0; ++i) {
        // EEXIST is no failure: the openat that follows decides whether what is there is a real
        // folder.
        if (make && mkdirat(current, parts[i].c_str(), mode) != 0 && errno != EEXIST) {
            int error = errno;
            ScopedClose(current);
            errno = error;
            return -1;
        }
        int next = openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // openat's errno is carried across the close, so a -1 `current` ends the loop with the
        // error of the open.
        int error = errno;
        ScopedClose(current);
        errno = error;
        current = next;
    }
    return current;
}

// True when the entry is of the kind wanted (EPERM otherwise; ELOOP for a link).
bool IsKind(const struct stat& st, bool folder)
{
    // Example: a link seen without following gives ELOOP; a FIFO, socket or device gives EPERM,
    // and so does a folder where a file was asked for, or a file where a folder was asked for.
    if (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) {
        return true;
    }
    errno = S_ISLNK(st.st_mode) ? ELOOP : EPERM;
    return false;
}

// Splits an absolute path into the folder opened as it is (a product root, or "/") and the rest.
void SplitAtRoot(const std::string& path, std::string& root, std::string& rest)
{
    for (const char* candidate : PRODUCT_ROOTS) {
        std::string prefix(candidate);
        // "/opt/VelmoraX/..." does not match because the next character must be '/' or the end; an
        // exact root leaves an empty rest, which the At calls take as the root itself.
        if (path.compare(0, prefix.size(), prefix) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/')) {
            root = prefix;
            rest = path.substr(prefix.size());
            return;
        }
    }
    root = "/";
    rest = path;
}

int OpenRoot(const std::string& path, std::string& rest)
{
    std::string root;
    SplitAtRoot(path, root, rest);
    // The root itself is opened with links followed; only the components behind it are checked.
    return open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

void ScopedFd::reset(int fd)
{
    ScopedClose(m_fd);
    m_fd = fd;
}

int OpenAt(int dirFd, const std::string& relative, int flags, mode_t mode)
{
    std::vector<std::string> parts;
    if (!SplitComponents(relative, parts)) {
        ReportRefused(relative, "a component");
        return -1;
    }
    const bool folder = (flags & O_DIRECTORY) != 0;
    // A path with no component names dirFd itself; that is allowed only for a folder and comes
    // back as a new close-on-exec descriptor.
    if (parts.empty()) {
        if (!folder) {
            errno = EINVAL;
            return -1;
        }
        return fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    }
    ScopedFd parent(OpenFolders(dirFd, parts, parts.size() - 1, false, 0));
    if (parent.get() < 0) {
        ReportRefused(relative, "a folder on the way");
        return -1;
    }
    const std::string& last = parts.back();
    // An entry already there is looked at first: opening a FIFO or a device may block or act.
    struct stat before;
    // Looking before opening keeps a FIFO or device already there from being opened at all; a
    // failed look other than ENOENT returns with no record.
    bool existed = fstatat(parent.get(), last.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    if (!existed && errno != ENOENT) {
        return -1;
    }
    if (existed && !IsKind(before, folder)) {
        ReportRefused(relative, "it");
        return -1;
    }
    // O_NONBLOCK stops an open of a FIFO that appeared after the look from blocking; without
    // O_CREAT a missing entry ends here with ENOENT.
    ScopedFd fd(openat(parent.get(), last.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        ReportRefused(relative, "it");
        return -1;
    }
    struct stat after;
    // The check is made again on the open descriptor, because the entry may have been swapped
    // after fstatat or newly made by O_CREAT.
    if (fstat(fd.get(), &after) != 0) {
        return -1;
    }
    if (!IsKind(after, folder)) {
        ReportRefused(relative, "it");
        return -1;
    }
    // O_NONBLOCK is removed again unless the caller asked for it, so later reads and writes behave
    // as the caller's flags say.
    if ((flags & O_NONBLOCK) == 0) {
        int now = fcntl(fd.get(), F_GETFL);
        if (now < 0 || fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) {
            return -1;
        }
    }
    // Ownership passes to the caller; each earlier return closes the descriptor through ScopedFd.
    return fd.release();
}

int MakeDirectoryAt(int dirFd, const std::string& relative, mode_t mode)
{
    std::vector<std::string> parts;
    if (!SplitComponents(relative, parts)) {
        ReportRefused(relative, "a component");
        return -1;
    }
    // Every component is made if missing and then opened, so the result is the descriptor of the
    // deepest folder.
    int fd = OpenFolders(dirFd, parts, parts.size(), true, mode);
    if (fd < 0) {
        ReportRefused(relative, "a folder on the way");
    }
    return fd;
}

bool RegularOrMissingAt(int dirFd, const std::string& name)
{
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing name counts as acceptable; any other failed look gives false with its errno
        // and no record.
        return errno == ENOENT;
    }
    if (!IsKind(st, false)) {
        ReportRefused(name, "it");
        return false;
    }
    return true;
}

int RemoveAtIfStill(int dirFd, const std::string& name, int fd)
{
    struct stat open;
    struct stat named;
    if (fstat(fd, &open) != 0 || fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    // Device and inode must both match the open file, or the name is left alone.
    if (named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
        errno = ESTALE;
        return -1;
    }
    if (unlinkat(dirFd, name.c_str(), 0) != 0) {
        const int error = errno;
        LOGGER_DBG("Could not remove <%s>, errno %d", name.c_str(), error);
        errno = error;
        return -1;
    }
    return 0;
}

int RemoveAt(int dirFd, const std::string& relative)
{
    std::vector<std::string> parts;
    if (!SplitComponents(relative, parts) || parts.empty()) {
        // ".." keeps EPERM and is logged; a path with no component to remove gives EINVAL.
        if (errno == EPERM) {
            ReportRefused(relative, "a component");
        } else {
            errno = EINVAL;
        }
        return -1;
    }
    ScopedFd parent(OpenFolders(dirFd, parts, parts.size() - 1, false, 0));
    if (parent.get() < 0) {
        ReportRefused(relative, "a folder on the way");
        return -1;
    }
    struct stat st;
    if (fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    // Only a regular file is unlinked, so a folder, link or special file is refused before
    // anything is removed.
    if (!IsKind(st, false)) {
        ReportRefused(relative, "it");
        return -1;
    }
    return unlinkat(parent.get(), parts.back().c_str(), 0);
}

int RenameAt(int dirFd, const std::string& from, const std::string& to)
{
    std::vector<std::string> fromParts;
    std::vector<std::string> toParts;
    // Both sides must name an entry and must not hold "..", or the call fails with EPERM and an
    // ERR record.
    if (!SplitComponents(from, fromParts) || !SplitComponents(to, toParts) || fromParts.empty() || toParts.empty()) {
        LOGGER_ERR("Refused to rename <%s> to <%s>", from.c_str(), to.c_str());
        errno = EPERM;
        return -1;
    }
    ScopedFd fromParent(OpenFolders(dirFd, fromParts, fromParts.size() - 1, false, 0));
    ScopedFd toParent(OpenFolders(dirFd, toParts, toParts.size() - 1, false, 0));
    if (fromParent.get() < 0 || toParent.get() < 0) {
        // The refusal names `from` when its parent failed, otherwise `to`.
        ReportRefused(fromParent.get() < 0 ? from : to, "a folder on the way");
        return -1;
    }
    // renameat moves the entry itself without following it, whatever its kind.
    return renameat(fromParent.get(), fromParts.back().c_str(), toParent.get(), toParts.back().c_str());
}

int OpenPath(const std::string& path, int flags, mode_t mode)
{
    std::string rest;
    ScopedFd root(OpenRoot(path, rest));
    return root.get() < 0 ? -1 : OpenAt(root.get(), rest, flags, mode);
}

int MakeDirectoryPath(const std::string& path, mode_t mode)
{
    std::string rest;
    ScopedFd root(OpenRoot(path, rest));
    return root.get() < 0 ? -1 : MakeDirectoryAt(root.get(), rest, mode);
}

int RemovePath(const std::string& path)
{
    std::string rest;
    ScopedFd root(OpenRoot(path, rest));
    return root.get() < 0 ? -1 : RemoveAt(root.get(), rest);
}

int RenamePath(const std::string& from, const std::string& to)
{
    std::string fromRest;
    std::string toRest;
    std::string fromRoot;
    std::string toRoot;
    SplitAtRoot(from, fromRoot, fromRest);
    SplitAtRoot(to, toRoot, toRest);
    // One root descriptor serves both sides, so paths under different roots are refused with
    // EXDEV.
    if (fromRoot != toRoot) {
        LOGGER_ERR("Refused to rename <%s> to <%s>: not under one folder", from.c_str(), to.c_str());
        errno = EXDEV;
        return -1;
    }
    ScopedFd root(open(fromRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return root.get() < 0 ? -1 : RenameAt(root.get(), fromRest, toRest);
}

bool NameFits(const std::string& name, const char* what)
{
    // Length is counted in bytes: "" fails, 255 bytes pass and 256 bytes fail.
    if (!name.empty() && name.size() <= LONGEST_ENTRY_NAME) {
        return true;
    }
    LOGGER_ERR("The %s name <%s> has %d bytes: a file name holds 1 to %d", what, name.c_str(),
               static_cast<int>(name.size()), static_cast<int>(LONGEST_ENTRY_NAME));
    return false;
}

}  // namespace share

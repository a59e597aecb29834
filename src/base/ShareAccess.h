// Files and folders on an appliance's share (an LSU's mount) and in the product's own folders,
// reached without ever following a link.
//
// The share is written by others: an NFS client follows a link the server holds on this
// machine, so a link there could make this root process write anywhere. Everything below a
// directory this system checked (a mount directory, a product folder) is reached one component
// at a time: folders with O_DIRECTORY | O_NOFOLLOW, the last component with O_NOFOLLOW, and only
// when it is the kind asked for. A link, a FIFO, a device or a socket gives -1 with an ERR record
// (errno ELOOP for a link, EPERM for another kind) and nothing is opened, made or written there.
// A missing component gives -1 with errno ENOENT and no record: callers decide what that means.
//
// Relative paths are "a/b/c"; empty and "." components are skipped, ".." is refused (EPERM).
#ifndef VELMORA_SHARE_ACCESS_H
#define VELMORA_SHARE_ACCESS_H

#include <sys/types.h>

#include <string>

namespace share {

// Closes a descriptor when it goes out of scope.
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : m_fd(fd) {}
    ~ScopedFd() { reset(-1); }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd);
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Opens `relative` under the open directory `dirFd`. `flags` are open(2) flags for the last
// component; with O_DIRECTORY a folder is opened, otherwise only a regular file (created with
// `mode` when O_CREAT is given and it is missing). O_NOFOLLOW and O_CLOEXEC are always added.
// A FIFO never blocks the call. The descriptor, or -1.
int OpenAt(int dirFd, const std::string& relative, int flags, mode_t mode = 0);

// Opens the folder `relative` under `dirFd`, making each missing component with `mode`.
int MakeDirectoryAt(int dirFd, const std::string& relative, mode_t mode);

// True when `name` (one component) under `dirFd` is a regular file or missing; false otherwise:
// a link (ELOOP) or another kind (EPERM) with an ERR record, or the errno of the failed look.
bool RegularOrMissingAt(int dirFd, const std::string& name);

// Removes the regular file `relative` under `dirFd`: 0, or -1 (errno ENOENT when it is not
// there; a folder, link or special file is refused with an ERR record).
int RemoveAt(int dirFd, const std::string& relative);

// Removes the entry `name` (one component) under `dirFd` only while it still names the file open
// at `fd` (same device and inode): a file another writer put at that name since is never removed.
// 0, or -1 (errno ESTALE when the name now holds another file, else the errno of the failed call).
int RemoveAtIfStill(int dirFd, const std::string& name, int fd);

// Renames `from` to `to` (both under `dirFd`): 0 or -1. The entry moved is never followed, so
// this also sets aside a link or special file.
int RenameAt(int dirFd, const std::string& from, const std::string& to);

// The same for absolute paths. The part up to and including a product root ("/Velmora" or
// "/opt/Velmora", local folders an administrator may place by a link) is opened as it is; every
// component behind it is reached as above. A path outside the product roots is walked from "/".
int OpenPath(const std::string& path, int flags, mode_t mode = 0);
int MakeDirectoryPath(const std::string& path, mode_t mode);
int RemovePath(const std::string& path);
int RenamePath(const std::string& from, const std::string& to);

// True when `name` fits in one directory entry (1 to 255 bytes); otherwise false with an ERR
// record naming `what`, so a derived name that does not fit fails its call instead of being cut.
bool NameFits(const std::string& name, const char* what);

}  // namespace share

#endif  // VELMORA_SHARE_ACCESS_H

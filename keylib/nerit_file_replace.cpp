/*
 * Replaces a whole file by writing into "<name>.new", then flushing, closing and renaming that
 * file over the name, then syncing the folder. A NeritNewFile carries the open handle, the owned
 * new name and the borrowed target name from NeritNewFileOpen to either NeritNewFileCommit or
 * NeritNewFileAbandon, and is cleared after either one. Two hooks, held atomically, let tests
 * watch each step and replace the folder sync.
 */
#include "nerit_file_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "fenlock.h"
#include "nerit_frame.h"
#include "nerit_util.h"

namespace {

constexpr char kNewSuffix[] = ".new";

std::atomic<NeritReplaceSeam> g_seam{nullptr};
std::atomic<NeritFolderSync> g_folderSync{nullptr};

void Seam(uint32_t step, const char *name) {
    NeritReplaceSeam seam = g_seam.load();
    if (seam != nullptr) seam(step, name);
}

// Only newName is owned and freed. name belongs to the caller and is just forgotten.
void Clear(NeritNewFile *nf) {
    if (nf->newName != nullptr) NFREE(nf->newName);
    nf->file = nullptr;
    nf->newName = nullptr;
    nf->name = nullptr;
}

/* Syncs the folder that holds path, so that a rename in it outlives a power loss. */
bool SyncFolder(const char *path) {
    const char *slash = strrchr(path, '/');
    // The folder is everything before the last slash, the root for a top-level path, or the
    // current folder when there is no slash. Example: "a/b/c" gives length 3, "/c" gives "/", and
    // "c" gives ".".
    size_t len = slash == nullptr ? 0 : (slash == path ? 1 : (size_t)(slash - path));
    char *folder = static_cast<char *>(NMALLOC(len + 2));
    if (folder == nullptr) return false;
    bool named = len == 0 ? strcpy_s(folder, len + 2, ".") == 0 : memcpy_s(folder, len + 2, path, len) == 0;
    int fd = named ? open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    NFREE(folder);
    if (fd < 0) return false;
    NeritFolderSync sync = g_folderSync.load();
    bool synced = (sync != nullptr ? sync(fd) : fsync(fd)) == 0;
    (void)close(fd);
    return synced;
}

}  // namespace

bool NeritSyncFolderOf(const char *path) { return path != nullptr && SyncFolder(path); }

char *NeritNewFileName(const char *name) {
    if (name == nullptr) return nullptr;
    // sizeof counts the suffix's terminator, so the length covers the name, the four suffix bytes
    // and one terminator.
    size_t len = strlen(name) + sizeof(kNewSuffix);
    char *newName = static_cast<char *>(NMALLOC(len));
    if (newName == nullptr) return nullptr;
    if (strcpy_s(newName, len, name) != 0 || strcat_s(newName, len, kNewSuffix) != 0) {
        NFREE(newName);
        return nullptr;
    }
    return newName;
}

void NeritNewFileRemoveLeftover(const char *name) {
    char *newName = NeritNewFileName(name);
    if (newName == nullptr) return;
    /* unlink removes the name itself: a link there is removed, its target left alone */
    if (unlink(newName) == 0) NLOG(1, "Removed a leftover new file of a killed write.");
    NFREE(newName);
}

void NeritSetReplaceSeam(NeritReplaceSeam seam) { g_seam.store(seam); }
void NeritSetFolderSync(NeritFolderSync sync) { g_folderSync.store(sync); }

uint32_t NeritNewFileOpen(const char *name, NeritNewFile *nf) {
    if (name == nullptr || nf == nullptr || name[0] == '\0') return TORV_E_PARAM;
    nf->file = nullptr;
    nf->name = name;
    nf->newName = NeritNewFileName(name);
    if (nf->newName == nullptr) {
        Clear(nf);
        return TORV_E_NOMEM;
    }
    /* a leftover of a killed write is removed; anything planted after that makes the open fail rather
     * than be written through */
    (void)NeritFremove(nf->newName);
    // Reached only after the leftover removal. That removal's result is ignored, because having no
    // leftover is the usual case.
    nf->file = NeritFopen(nf->newName, NERIT_OPEN_NEW);
    if (nf->file == nullptr) {
        NLOG(2, "Open new file fail");
        Clear(nf);
        return TORV_E_FILE_OPEN;
    }
    Seam(NERIT_REPLACE_OPENED, name);
    return TORV_OK;
}

void NeritNewFileAbandon(NeritNewFile *nf) {
    if (nf == nullptr) return;
    if (nf->file != nullptr) (void)NeritFclose(nf->file);
    if (nf->newName != nullptr) (void)NeritFremove(nf->newName);
    Clear(nf);
}

uint32_t NeritNewFileCommit(NeritNewFile *nf) {
    if (nf == nullptr || nf->file == nullptr || nf->newName == nullptr) return TORV_E_PARAM;
    Seam(NERIT_REPLACE_WRITTEN, nf->name);
    // The file is flushed before it is closed and closed before it is renamed, so the name is only
    // ever moved onto a file whose contents were fully handed over. Any failure before the rename
    // removes the new file and leaves the old contents in place.
    if (NeritFflush(nf->file) != 0) {
        NLOG(2, "Sync new file failed, errno %d", NeritFerrno(nf->file));
        NeritNewFileAbandon(nf);
        return TORV_E_FILE_FLUSH;
    }
    int closed = NeritFclose(nf->file);
    // The handle is dropped before the check, so the abandon below does not close it a second
    // time.
    nf->file = nullptr;
    if (closed != 0) {
        NLOG(2, "Close new file failed");
        NeritNewFileAbandon(nf);
        return TORV_E_FILE_FLUSH;
    }
    Seam(NERIT_REPLACE_SYNCED, nf->name);
    if (rename(nf->newName, nf->name) != 0) {
        NLOG(2, "Rename new file failed");
        NeritNewFileAbandon(nf);
        return TORV_E_FILE_WRITE;
    }
    Seam(NERIT_REPLACE_RENAMED, nf->name);
    /* the rename is made and seen by every reader: the change stands even when the folder sync fails */
    if (SyncFolder(nf->name)) Seam(NERIT_REPLACE_DONE, nf->name);
    else NLOG(2, "Sync folder of a replaced file failed, the new contents stand but a power loss may undo them");
    Clear(nf);
    return TORV_OK;
}

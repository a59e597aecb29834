/* Replacing a whole file so that a kill at any step leaves either its old or its new whole contents:
 * the new contents go to a new file "<name>.new" in the same folder (a leftover of a killed write is
 * removed first, and the new file is created exclusively, so nothing is written through an old file
 * or a link planted there), which is synced,
 * closed and renamed over the name; then the folder is synced so that the rename itself is kept. The
 * file work goes through the host's file slots; the rename and the folder sync are the system's. */
#ifndef NERIT_FILE_REPLACE_H
#define NERIT_FILE_REPLACE_H

#include "torv.h"

struct NeritNewFile {
    void *file;      /* the host's handle of the new file, open for writing */
    char *newName;   /* "<name>.new" */
    const char *name;
};

/* The steps after which the replacement's seam is called, in order. */
enum : uint32_t {
    NERIT_REPLACE_OPENED = 1,  /* the new file exists, empty */
    NERIT_REPLACE_WRITTEN,     /* the contents are written, not yet synced */
    NERIT_REPLACE_SYNCED,      /* synced and closed */
    NERIT_REPLACE_RENAMED,     /* renamed over the name, the folder not yet synced */
    NERIT_REPLACE_DONE,        /* the folder synced */
};

/* Opens the new file of name. 0, 51 (no memory) or 11 (cannot open); on failure nf holds nothing.
 * Callers serialise the writers of one name (process lock 0, for the store files and for every
 * export): the leftover removed first would otherwise be another writer's new file. */
uint32_t NeritNewFileOpen(const char *name, NeritNewFile *nf);
/* Syncs, closes and renames the new file over the name, then syncs the folder. 0 once the rename is
 * made (the name has the new contents; a folder sync that fails after it is logged as an ERR, for a
 * power loss may still undo the rename, but the change stands: every reader already sees it, so
 * reporting failure would tell the caller that files hold what they do not); 17 when the sync failed
 * or 13 when the rename failed (the name keeps its old contents, the new file is removed). nf holds
 * nothing afterwards. */
uint32_t NeritNewFileCommit(NeritNewFile *nf);
/* Closes and removes the new file (the name keeps its old contents). nf holds nothing afterwards. */
void NeritNewFileAbandon(NeritNewFile *nf);

/* "<name>.new" in a new buffer (freed with NFREE); null without memory. */
char *NeritNewFileName(const char *name);
/* Removes a leftover "<name>.new" of a killed write (the name itself, never what a link there points
 * to). Call under the lock that serialises the writers of name. */
void NeritNewFileRemoveLeftover(const char *name);

/* Syncs the folder that holds path, so that a rename in it outlives a power loss: true when synced. */
bool NeritSyncFolderOf(const char *path);

/* Tests only: called after each step of every replacement with the step and the file's name (a test
 * ends its process there to stand for a kill). Null: none. */
typedef void (*NeritReplaceSeam)(uint32_t step, const char *name);
void NeritSetReplaceSeam(NeritReplaceSeam seam);
/* Tests only: syncs the folder (an open descriptor of it) in place of fsync, so that a test can make
 * that sync fail. Null: fsync. */
typedef int (*NeritFolderSync)(int folderFd);
void NeritSetFolderSync(NeritFolderSync sync);

#endif

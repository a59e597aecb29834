#include "torv_safe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fenlock.h"
#include "nerit_file_replace.h"
#include "nerit_frame.h"
#include "nerit_util.h"
#include "torv_erase_mark.h"
#include "torv_hardrk.h"
#include "torv_ksf.h"
#include "torv_mk.h"
#include "torv_reload_guard.h"
#include "torv_rootkey.h"

namespace {

constexpr uint32_t kProcLock = 0;

/* A copy of the store as last written to the master, kept while a copy file is known to be stale
 * (copying the master over it failed). A later failed write must not roll the master back to such a
 * copy: that would lose the changes the stale copy missed, although they were reported as stored. */
KsfMem *g_lastWritten = nullptr;

/* Set while this thread holds process lock 0 for a change between KsfWriteBegin and KsfWriteEnd. */
thread_local bool t_writeOpen = false;
bool g_stale[TORV_KSF_MAX_FILES] = {}; /* by file index; 0 (the master) is never set */
/* The digest of what a stale copy held when it was found stale (when it was readable): another
 * process writing that file later with the same update number is not mistaken for the stale copy. */
uint8_t g_staleDigest[TORV_KSF_MAX_FILES][TORV_KSF_DIGEST_FIELD_LEN] = {};
bool g_staleDigestKnown[TORV_KSF_MAX_FILES] = {};
/* The digest of what this process last wrote to the master or read as the store, whichever keystore
 * object the write came from (a change made on a copy of the keystore that failed may still have
 * rebuilt the master): the master holding it means no other process wrote since. */
uint8_t g_masterDigest[TORV_KSF_DIGEST_LEN] = {};
bool g_masterDigestKnown = false;

void RememberMasterDigest(const uint8_t *digest) {
    g_masterDigestKnown = memcpy_s(g_masterDigest, sizeof(g_masterDigest), digest, TORV_KSF_DIGEST_LEN) == 0;
}

/* The digest the master holds when nobody else wrote it since this process last did. */
const uint8_t *MasterDigest(const KsfMem *ks) { return g_masterDigestKnown ? g_masterDigest : ks->digest; }

void ForgetLastWritten() {
    g_lastWritten = FreeKsfSnapshot(g_lastWritten);
    for (bool &stale : g_stale) stale = false;
    for (bool &known : g_staleDigestKnown) known = false;
}

bool AnyStale() { return g_stale[1] || g_stale[2]; }

/* Keeps (or drops) the copy of what the master now holds, after the copies were brought up to date. */
void KeepLastWrittenWhileStale(const KsfMem *written) {
    if (!AnyStale()) {
        KsfMarkInStep(written); /* every file holds what memory holds; written may be g_lastWritten */
        ForgetLastWritten();
        return;
    }
    if (written == g_lastWritten) return;
    KsfMem *clone = nullptr;
    if (CloneKsfMem(1, 1, written, &clone) != TORV_OK) {
        NLOG(1, "Keep last written ksf failed, a stale backup ksf can not be bypassed.");
        clone = nullptr;
    }
    FreeKsfSnapshot(g_lastWritten);
    g_lastWritten = clone;
}

/* A copy file that we failed to bring up to date and that nobody has written since. When what it held
 * could not be read at that moment, it is taken as stale while it is numbered below the store this
 * process last wrote (its stale contents are older than that; a store numbered as high or higher was
 * written by another process since). */
bool KnownStale(uint32_t index, uint32_t readRc, const KsfMem *snap) {
    if (g_lastWritten == nullptr || !g_stale[index]) return false;
    if (readRc != TORV_OK) return true;
    if (!g_staleDigestKnown[index]) return snap->updateNum < g_lastWritten->updateNum;
    return memcmp(snap->digest, g_staleDigest[index], TORV_KSF_DIGEST_LEN) == 0;
}

uint32_t FileNames(const char *names[TORV_KSF_MAX_FILES]) {
    names[0] = PriTorvSysGetKsf(0);
    names[1] = PriTorvSysGetKsf(1);
    names[2] = PriTorvSysGetIsEnableThirdBackup() == 1 ? PriTorvSysGetKsfBackupKsf() : nullptr;
    return names[2] != nullptr ? 3 : 2;
}

/* "<name><suffix>" in a new buffer (NFREE); null without memory. */
char *SuffixedName(const char *name, const char *suffix) {
    size_t length = strlen(name) + strlen(suffix) + 1;
    char *suffixed = static_cast<char *>(NMALLOC(length));
    if (suffixed != nullptr && snprintf(suffixed, length, "%s%s", name, suffix) != (int)(length - 1)) {
        NFREE(suffixed);
        suffixed = nullptr;
    }
    return suffixed;
}

/* "<name>.erasing": a store file an erase took out of use before overwriting it. No start or change
 * reads it; the erase, its retry or the next start overwrites and removes it. It alone never makes a
 * start erase the store: a start's erase of damaged files leaves one too, and a process that holds
 * the store may write the store back after it. Null without memory. */
char *ErasingName(const char *name) { return SuffixedName(name, ".erasing"); }

/* "<name>.erase-kept": a store file taken out of use whose bytes have another name (a second hard
 * link, or the store name was a symbolic link to them), so the erase could not overwrite them. It
 * stands as the durable proof that the erase is not complete: every erase and retry answers failure
 * while the bytes still have that other name, and overwrites and removes it once they have not. It
 * never makes a start complete an erase (that would erase the new store at every start). */
char *KeptName(const char *name) { return SuffixedName(name, ".erase-kept"); }

/* "<master>.erase-asked": written (durably) by a secure erase before it takes any file out of use,
 * removed once nothing of the store is left. A start that finds it completes the erase of the whole
 * store: the erase was asked and may have been cut short between its renames. Null without memory. */
char *EraseAskedName(const char *master) { return SuffixedName(master, ".erase-asked"); }

enum class Look { kThere, kAbsent, kNotKnown };

/* What stands at path: a look that fails for another reason than the name being absent (EIO,
 * EACCES, ENOMEM) tells nothing. */
Look LookAt(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0) return Look::kThere;
    return errno == ENOENT || errno == ENOTDIR ? Look::kAbsent : Look::kNotKnown;
}

/* There, or not known to be absent. */
bool Present(const char *path) { return LookAt(path) != Look::kAbsent; }

enum class OtherName { kNone, kYes, kNotKnown };

/* Whether the entry at path keeps bytes that have another name: a regular file of more than one
 * link, or a symbolic link to a regular file. A look that fails (but for a dangling link) tells
 * nothing. */
OtherName BytesHaveAnotherName(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return OtherName::kNotKnown;
    if (S_ISREG(st.st_mode)) return st.st_nlink > 1 ? OtherName::kYes : OtherName::kNone;
    if (!S_ISLNK(st.st_mode)) return OtherName::kNone;
    struct stat target;
    if (stat(path, &target) != 0) return errno == ENOENT || errno == ENOTDIR ? OtherName::kNone : OtherName::kNotKnown;
    return S_ISREG(target.st_mode) ? OtherName::kYes : OtherName::kNone;
}

enum class Erased { kDone, kFailed, kBytesSurvive };

/* Overwrites and removes the entry at path unless its bytes have another name: kDone when nothing is
 * there (any more). What cannot be looked at is left as it is (kFailed). */
Erased EraseEntry(const char *path) {
    Look look = LookAt(path);
    if (look == Look::kAbsent) return Erased::kDone;
    OtherName other = look == Look::kThere ? BytesHaveAnotherName(path) : OtherName::kNotKnown;
    if (other == OtherName::kNotKnown) {
        NLOG(2, "A KSF taken out of use can not be looked at now, it is erased by the retry.");
        return Erased::kFailed;
    }
    if (other == OtherName::kYes) return Erased::kBytesSurvive;
    if (NeritDeleteFileSafe(path, TORV_KSF_ERASE_MAX) == NERIT_ERASED) return Erased::kDone;
    NLOG(2, "The erase of a KSF taken out of use failed, it is tried again.");
    return Erased::kFailed;
}

/* Erases what an erase took out of use of the store file name: "<name>.erasing", and an earlier
 * "<name>.erase-kept" whose other name is gone since. A file whose bytes have another name is kept
 * as "<name>.erase-kept" (the rename made durable). kDone when nothing of either is left. */
Erased FinishErasing(const char *name) {
    char *erasing = ErasingName(name);
    char *kept = KeptName(name);
    Erased outcome = Erased::kFailed;
    if (erasing != nullptr && kept != nullptr) {
        outcome = EraseEntry(kept);
        Erased now = EraseEntry(erasing);
        if (now == Erased::kBytesSurvive && outcome != Erased::kDone) {
            /* an older kept file stands (its bytes survive, or it could not be erased): it is never
             * replaced, and "<name>.erasing" stays as the proof of this one */
            NLOG(2, "A KSF shares its bytes with another name, they survive the erase.");
        } else if (now == Erased::kBytesSurvive) {
            bool moved = rename(erasing, kept) == 0 && NeritSyncFolderOf(kept);
            NLOG(2, "A KSF shares its bytes with another name, they survive the erase.");
            if (!moved) NLOG(2, "A KSF whose bytes survive can not be marked so, errno %d.", errno);
        }
        if (now != Erased::kDone && outcome != Erased::kFailed) outcome = now;
    }
    if (erasing != nullptr) NFREE(erasing);
    if (kept != nullptr) NFREE(kept);
    return outcome;
}

/* Takes a store file out of use for an erase (renamed to "<name>.erasing"): true when it is, or was
 * not there. The caller makes the rename durable before overwriting anything. */
bool TakeOutOfUse(const char *name) {
    if (LookAt(name) == Look::kAbsent) return true; /* already gone: erased */
    char *erasing = ErasingName(name);
    bool moved = erasing != nullptr && rename(name, erasing) == 0;
    if (!moved) NLOG(2, "A KSF can not be taken out of use for the erase, errno %d.", errno);
    NFREE(erasing);
    return moved;
}

void NotifyName(uint32_t code, const char *name) {
    if (name != nullptr) NeritNotify(code, name, strlen(name) + 1);
}

/* Notification 10 carries the master and backup names, each with its terminator. */
void NotifyUpdated(const char *master, const char *backup) {
    if (master == nullptr || backup == nullptr) return;
    size_t a = strlen(master) + 1, b = strlen(backup) + 1;
    char *data = static_cast<char *>(NMALLOC(a + b));
    if (data == nullptr) return;
    if (memcpy_s(data, a + b, master, a) == 0 && memcpy_s(data + a, b, backup, b) == 0)
        NeritNotify(TORV_NOTIFY_KSF_UPDATED, data, a + b);
    NFREE(data);
}

bool AllocSnapshots(KsfMem **snaps, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) snaps[i] = nullptr;
    return AllocMultiBlock(reinterpret_cast<void **>(snaps), sizeof(KsfMem), count) == 1;
}

/* Keys of every domain whose keys the library makes itself, one per key type, ids 1, 2, ... */
uint32_t CreateMkArrEx(const TorvCfg *cfg, KsfMem *ks) {
    if (cfg == nullptr) {
        NLOG(2, "The config memory does not exist");
        return TORV_E_NO_CFG;
    }
    for (int32_t d = 0; d < NeritArrGetCount(cfg->domains); ++d) {
        const TorvDomainNode *node = static_cast<const TorvDomainNode *>(NeritArrGetAt(cfg->domains, d));
        if (node == nullptr) {
            NLOG(2, "Domain cfg memory access failed.");
            return TORV_E_ARRAY;
        }
        if (node->cfg.domainKeyFrom != 0) continue;
        for (int32_t k = 0; k < NeritArrGetCount(node->keyTypes); ++k) {
            const TorvKeyTypeCfg *kt = static_cast<const TorvKeyTypeCfg *>(NeritArrGetAt(node->keyTypes, k));
            if (kt == nullptr) {
                NLOG(2, "Domain key type memory access fail.");
                return TORV_E_ARRAY;
            }
            uint32_t rc = CreateMkItemEx(ks, &node->cfg, kt, nullptr, (uint32_t)k + 1, 1);
            if (rc != TORV_OK) {
                NLOG(2, "CreateMkItemEx failed %lu", (unsigned long)rc);
                NLOG(2, "Master key creation Failed %lu.", (unsigned long)rc);
                return rc;
            }
        }
    }
    return TORV_OK;
}

/* A new root key for ks: for version 3 the new hardware key goes into ks's member, the old member is
 * kept in *saved so that a failure can put it back. */
uint32_t NewRootKey(const NeritBuff *entropy, uint16_t version, const TorvCfg *cfg, KsfMem *ks, TorvKsfRk *block,
                    KsfHardRk *saved) {
    *saved = ks->hardRk;
    NeritWipe(&ks->hardRk, sizeof(ks->hardRk));
    uint32_t rc = TorvCreateRootKey(entropy, version, cfg != nullptr ? &cfg->rkCfg : nullptr, block, &ks->hardRk);
    if (rc != TORV_OK) {
        TorvKsfHardRkRmvFree(&ks->hardRk);
        ks->hardRk = *saved;
        NeritWipe(saved, sizeof(*saved));
    }
    return rc;
}

void KeepOrRestoreMember(uint32_t rc, KsfMem *ks, KsfHardRk *saved) {
    if (rc == TORV_OK) {
        TorvKsfHardRkUnloadFree(saved); /* the store now uses the new key */
        return;
    }
    TorvKsfHardRkRmvFree(&ks->hardRk);
    ks->hardRk = *saved;
    NeritWipe(saved, sizeof(*saved));
}

/* CopyFileToDestFiles that also says which copies failed (failed[i] for dests[i]). */
uint32_t CopyToDests(const char *source, const char *const *dests, uint32_t count, bool *failed) {
    uint32_t rc = TORV_OK;
    for (uint32_t i = 0; i < count; ++i) {
        if (failed != nullptr) failed[i] = false;
        if (dests[i] == nullptr) continue;
        if (!NeritCopyFile(source, dests[i])) {
            NLOG(2, "Copy file failed. index:%lu, destFileNum:%lu", (unsigned long)i, (unsigned long)count);
            NotifyName(TORV_NOTIFY_KSF_NOT_REPAIRED, dests[i]);
            if (failed != nullptr) failed[i] = true;
            rc = TORV_E_COPY_DEST;
        }
    }
    return rc;
}

/* Records whether copy file index stayed stale and, if so, the digest of what it holds now. */
void SetStale(uint32_t index, const char *name, bool stale) {
    g_stale[index] = stale;
    g_staleDigestKnown[index] = false;
    if (!stale || name == nullptr) return;
    KsfMem *snap = nullptr;
    if (!AllocSnapshots(&snap, 1)) return;
    if (ReadKsf(name, "RememberStaleKsf", snap) == TORV_OK) {
        g_staleDigestKnown[index] =
            memcpy_s(g_staleDigest[index], sizeof(g_staleDigest[index]), snap->digest, TORV_KSF_DIGEST_LEN) == 0;
    }
    FreeKsfSnapshot(snap);
}

/* Copies the master over the backup and the third file; remembers which of them stayed stale. */
uint32_t CopyMasterToCopies(const char *names[TORV_KSF_MAX_FILES], uint32_t fileCount) {
    bool failed[TORV_KSF_MAX_FILES - 1] = {};
    uint32_t rc = CopyToDests(names[0], names + 1, fileCount - 1, failed);
    for (uint32_t i = 1; i < fileCount; ++i) SetStale(i, names[i], failed[i - 1]);
    return rc;
}

/* The master write failed and every readable copy is stale: write the master again from the store as
 * it was last written (before the failed change), then copy it over the copies again. */
void RebuildMasterFromMemory(KsfMem *ks, const char *names[TORV_KSF_MAX_FILES], uint32_t fileCount) {
    NLOG(1, "Backup ksf is stale, rebuild master ksf from memory (update number %u).", g_lastWritten->updateNum);
    TorvKsfRk written = {};
    uint8_t digest[TORV_KSF_DIGEST_FIELD_LEN] = {0};
    uint32_t rc = WriteKsf(g_lastWritten, names[0], nullptr, &written, digest, "RebuildMasterKsf");
    if (rc == TORV_OK) RememberMasterDigest(digest);
    if (rc == TORV_OK) rc = TorvProtectRkMaterials(&written);
    if (rc == TORV_OK && (memcpy_s(g_lastWritten->digest, sizeof(g_lastWritten->digest), digest, sizeof(digest)) != 0 ||
                          memcpy_s(ks->digest, sizeof(ks->digest), digest, sizeof(digest)) != 0))
        rc = TORV_E_COPY;
    if (rc != TORV_OK) {
        NeritWipe(&written, sizeof(written));
        NLOG(2, "Rebuild master ksf failed %lu.", (unsigned long)rc);
        NeritNotify(TORV_NOTIFY_KSF_DAMAGED, nullptr, 0);
        NLOG(2, "Recover From Backup Ksf failed.");
        return;
    }
    g_lastWritten->rk = written;
    NeritWipe(&written, sizeof(written));
    uint32_t copy = CopyMasterToCopies(names, fileCount);
    if (copy != TORV_OK) NLOG(1, "Recover ksf failed, errno:%lu", (unsigned long)copy);
    KeepLastWrittenWhileStale(g_lastWritten);
}

/* The file is there (a regular file, or a link to one), or the look at it failed, and it could not be
 * opened or read: too many open files, no access, an I/O error. That says nothing about its contents, which may be another process's newer store: it
 * is neither damaged nor missing, and nothing may be written over it on the strength of that read. */
bool ThereButNotOpened(const char *name, uint32_t readRc) {
    if (readRc != TORV_E_FILE_OPEN || name == nullptr) return false;
    struct stat st;
    if (stat(name, &st) != 0) {
        /* Only a name that is not there is missing; a look that failed (EIO, EACCES, ENOMEM) is not known. */
        return errno != ENOENT && errno != ENOTDIR;
    }
    return S_ISREG(st.st_mode);
}

/* 11 (with an ERR record) when any store file read into readRc is there but could not be opened. */
uint32_t StopIfAnyNotOpened(const char *const names[TORV_KSF_MAX_FILES], uint32_t count, const uint32_t readRc[]) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!ThereButNotOpened(names[i], readRc[i])) continue;
        NLOG(2, "KSF %lu exists but can not be opened now, the change is stopped.", (unsigned long)i);
        return TORV_E_FILE_OPEN;
    }
    return TORV_OK;
}

/* After a failed master write: a write goes to a new file renamed over the master, so a failed one
 * leaves the master whole and there is nothing to roll back. Only a master that cannot be read (damaged
 * by something else) is put back to what was last written, from the best copy that is up to date or,
 * when every readable copy is known to be stale, from memory. */
void RecoverFromBackup(KsfMem *ks, const char *names[TORV_KSF_MAX_FILES], uint32_t fileCount) {
    KsfMem *master = nullptr;
    uint32_t masterRc = AllocSnapshots(&master, 1) ? ReadKsf(names[0], "CheckMasterKsf", master) : (uint32_t)TORV_E_NOMEM;
    FreeKsfSnapshot(master);
    if (masterRc == TORV_OK) {
        NLOG(1, "Master ksf kept its contents, nothing to recover.");
        return;
    }
    if (masterRc == TORV_E_NOMEM || ThereButNotOpened(names[0], masterRc)) {
        NLOG(2, "Master ksf can not be read now, it is not recovered.");
        return;
    }
    KsfMem *snaps[2];
    if (!AllocSnapshots(snaps, 2)) {
        NLOG(2, "Malloc multi block failed, when read backup files");
        NLOG(2, "Recover From Backup Ksf failed.");
        return;
    }
    bool third = fileCount == 3;
    uint32_t rcBackup = ReadKsf(names[1], "SelectBestBackupFile", snaps[0]);
    uint32_t rcThird = third ? ReadKsf(names[2], "SelectBestBackupFile", snaps[1]) : (uint32_t)TORV_E_FILE_OPEN;
    bool staleBackup = KnownStale(1, rcBackup, snaps[0]);
    bool staleThird = third && KnownStale(2, rcThird, snaps[1]);
    bool okBackup = rcBackup == TORV_OK && !staleBackup;
    bool okThird = third && rcThird == TORV_OK && !staleThird;
    if (!okBackup && !okThird && (staleBackup || staleThird)) {
        RebuildMasterFromMemory(ks, names, fileCount);
    } else if (!okBackup && !okThird) {
        NLOG(2, "Not Copy the file to rollback due to incorrect ksf1 %lu. backup:%lu", (unsigned long)rcThird,
             (unsigned long)rcBackup);
        NeritNotify(TORV_NOTIFY_KSF_DAMAGED, nullptr, 0);
        NLOG(2, "SelectBestBackupFile Failed, ret=%lu", (unsigned long)rcBackup);
        NeritNotify(TORV_NOTIFY_KSF_DAMAGED, nullptr, 0);
        NLOG(2, "Recover From Backup Ksf failed.");
    } else {
        bool useBackup = okBackup && (!okThird || snaps[0]->updateNum >= snaps[1]->updateNum);
        const KsfMem *best = useBackup ? snaps[0] : snaps[1];
        if (memcmp(best->digest, ks->digest, TORV_KSF_DIGEST_LEN) != 0)
            NLOG(2, "KSF in memory(update number %u) is diffrent from KSF in file(update number %u)", ks->updateNum,
                 best->updateNum);
        const char *source = useBackup ? names[1] : names[2];
        const char *dests[2] = {names[0], useBackup ? names[2] : names[1]};
        bool failed[2] = {};
        (void)CopyToDests(source, dests, third ? 2 : 1, failed);
        SetStale(useBackup ? 1 : 2, nullptr, false);
        if (third) SetStale(useBackup ? 2 : 1, names[useBackup ? 2 : 1], failed[1]);
        if (!AnyStale()) ForgetLastWritten();
    }
    snaps[0] = FreeKsfSnapshot(snaps[0]);
    snaps[1] = FreeKsfSnapshot(snaps[1]);
}

}  // namespace

static uint32_t EraseStoreFiles(bool leaveMark);
static uint32_t EraseWholeStore(const char *const names[], uint32_t count);
static bool ClearEraseAsked(const char *master);

uint32_t CopyFileToDestFiles(const char *source, const char *const *dests, uint32_t count) {
    return CopyToDests(source, dests, count, nullptr);
}

void KsfForgetLastWritten(void) { ForgetLastWritten(); }

void KsfWriteBegin(void) {
    NeritProcLockById(kProcLock);
    t_writeOpen = true;
}

void KsfWriteEnd(void) {
    t_writeOpen = false;
    NeritProcUnlockById(kProcLock);
}

uint32_t KsfReadIfWrittenElsewhere(const KsfMem *ks, KsfMem **fresh) {
    if (ks == nullptr || fresh == nullptr) return TORV_E_PARAM;
    *fresh = nullptr;
    uint32_t erased = KsfEraseMarkCheck();
    if (erased != TORV_OK) return erased;
    KsfMem *snaps[TORV_KSF_MAX_FILES];
    if (!AllocSnapshots(snaps, TORV_KSF_MAX_FILES)) return TORV_E_NOMEM;
    const char *names[TORV_KSF_MAX_FILES];
    (void)FileNames(names);
    uint32_t rc = TORV_OK;
    /* The usual case: the master is what this process last wrote or read. */
    bool unchanged = names[0] != nullptr && ReadKsf(names[0], "CheckKsfUnchanged", snaps[0]) == TORV_OK &&
                     memcmp(snaps[0]->digest, MasterDigest(ks), TORV_KSF_DIGEST_LEN) == 0;
    if (!unchanged) {
        FreeKsfMemArraySnapshot(snaps, TORV_KSF_MAX_FILES);
        if (!AllocSnapshots(snaps, TORV_KSF_MAX_FILES)) return TORV_E_NOMEM;
        uint32_t best = 0, last = 0;
        uint32_t readRc[TORV_KSF_MAX_FILES] = {0};
        /* Only a store newer than memory that this process does not know to be stale is taken; an
         * older one (a damaged master, a master rolled back to a stale copy) or none readable: the
         * write that follows stores what memory holds, which keeps every key reported stored. */
        bool found = IsAllKsfCorrupt(snaps, &best, &last, readRc) == TORV_OK;
        rc = StopIfAnyNotOpened(names, TORV_KSF_MAX_FILES, readRc);
        if (rc != TORV_OK) {
            FreeKsfMemArraySnapshot(snaps, TORV_KSF_MAX_FILES);
            return rc;
        }
        bool newer = found && snaps[best]->updateNum > ks->updateNum && !KnownStale(best, readRc[best], snaps[best]);
        if (newer && (rc = KsfCheckReload(ks, snaps[best])) != TORV_OK) {
            /* the newer store was made without keys this process reported stored (or gives their ids
             * other bytes): neither loading it nor writing memory over it keeps every key */
            NLOG(2, "KSF in file (update number %u) diverged from memory (update number %u), change refused.",
                 snaps[best]->updateNum, ks->updateNum);
        } else if (newer) {
            NLOG(1, "KSF was written by another process (update number %u, here %u), load it again.",
                 snaps[best]->updateNum, ks->updateNum);
            KsfMarkInStep(snaps[best]);
            snaps[best]->fileName = names[0];
            RememberMasterDigest(snaps[best]->digest);
            *fresh = snaps[best];
            snaps[best] = nullptr;
            ForgetLastWritten(); /* the store kept here is older than the files */
        } else if (found && snaps[best]->updateNum == ks->updateNum &&
                   memcmp(snaps[best]->digest, MasterDigest(ks), TORV_KSF_DIGEST_LEN) != 0 &&
                   !KnownStale(best, readRc[best], snaps[best])) {
            /* another process made its own change from the same store: writing memory would drop its
             * keys, loading the file would drop this process's */
            NLOG(2, "KSF in file has the update number of memory (%u) but other contents, change refused.",
                 ks->updateNum);
            rc = TORV_E_KSF_DIVERGED;
        } else if (found) {
            NLOG(1, "KSF in file (update number %u) is not newer than memory (update number %u), keep memory.",
                 snaps[best]->updateNum, ks->updateNum);
        }
    }
    FreeKsfMemArraySnapshot(snaps, TORV_KSF_MAX_FILES);
    return rc;
}
KsfMem *KsfLastWrittenStore(void) { return g_lastWritten; }

uint32_t WriteKsfSafetyLockable(uint32_t sharedMkChanged, const TorvKsfRk *rk, KsfMem *ks, uint32_t lockable,
                                const char *label) {
    if (ks == nullptr) {
        NLOG_PARAM("WriteKsfSafetyLockable");
        return TORV_E_PARAM;
    }
    TorvKsfRk *written = static_cast<TorvKsfRk *>(NMALLOC(sizeof(TorvKsfRk)));
    if (written == nullptr) {
        NLOG(2, "NERIT_MALLOC failed TorvKsfRk");
        return TORV_E_NOMEM;
    }
    const char *names[TORV_KSF_MAX_FILES];
    uint32_t fileCount = FileNames(names);
    ks->updateNum++;
    if (sharedMkChanged) ks->sharedMkUpdateNum++;
    bool take = lockable == 1 && !t_writeOpen; /* KsfWriteBegin may hold it already */
    if (take) NeritProcLockById(kProcLock);
    uint8_t digest[TORV_KSF_DIGEST_FIELD_LEN] = {0};
    /* a store erased since this process loaded it is never written back */
    uint32_t rc = KsfEraseMarkCheck();
    bool erased = rc != TORV_OK;
    if (!erased) rc = names[0] != nullptr ? WriteKsf(ks, names[0], rk, written, digest, label) : (uint32_t)TORV_E_PARAM;
    if (rc == TORV_OK) {
        RememberMasterDigest(digest);
        uint32_t copy = CopyMasterToCopies(names, fileCount);
        if (copy != TORV_OK) NLOG(1, "Recover ksf failed, errno:%lu", (unsigned long)copy);
    } else if (!erased) {
        NLOG(2, "Write master ksf failed ret %lu, try to recover from backup ksf.", (unsigned long)rc);
        RecoverFromBackup(ks, names, fileCount);
    }
    if (take) NeritProcUnlockById(kProcLock);

    if (rc != TORV_OK) {
        ks->updateNum--;
        if (sharedMkChanged) ks->sharedMkUpdateNum--;
        uint64_t code = rc;
        NeritNotify(TORV_NOTIFY_KSF_WRITE_FAILED, &code, sizeof(code));
        NLOG(2, "WriteFileSafe failed %lu", (unsigned long)rc);
        NCLEARFREE(written, sizeof(TorvKsfRk));
        return rc;
    }
    rc = memcpy_s(ks->digest, sizeof(ks->digest), digest, sizeof(digest)) == 0 ? TorvProtectRkMaterials(written)
                                                                               : (uint32_t)TORV_E_COPY;
    if (rc == TORV_OK) {
        NotifyUpdated(names[0], names[1]);
        if (fileCount == 3) NotifyName(TORV_NOTIFY_THIRD_UPDATED, names[2]);
        ks->rk = *written;
        KeepLastWrittenWhileStale(ks);
    } else {
        ForgetLastWritten();
    }
    NCLEARFREE(written, sizeof(TorvKsfRk));
    return rc;
}

uint32_t WriteKsfSafety(uint32_t sharedMkChanged, const TorvKsfRk *rk, KsfMem *ks, const char *label) {
    return WriteKsfSafetyLockable(sharedMkChanged, rk, ks, 1, label);
}

uint32_t IsAllKsfCorrupt(KsfMem **snaps, uint32_t *bestIndex, uint32_t *lastError, uint32_t readRc[]) {
    const char *names[TORV_KSF_MAX_FILES];
    uint32_t count = FileNames(names);
    NLOG(0, "Total fileCount is :%lu.", (unsigned long)count);
    bool found = false;
    uint32_t best = 0;
    for (uint32_t i = 0; i < count; ++i) {
        readRc[i] = ReadKsf(names[i], "IsAllKsfCorrupt", snaps[i]);
        NLOG(0, "Read ksf index=%lu result: %lu", (unsigned long)i, (unsigned long)readRc[i]);
        if (readRc[i] != TORV_OK) {
            if (lastError != nullptr) *lastError = readRc[i];
            continue;
        }
        if (!found || snaps[i]->updateNum >= snaps[best]->updateNum) best = i;
        found = true;
    }
    if (!found) return TORV_E_ALL_KSF_CORRUPT;
    if (bestIndex != nullptr) *bestIndex = best;
    return TORV_OK;
}

uint32_t RecoverFromOkFile(KsfMem **snaps, const uint32_t readRc[], uint32_t bestIndex) {
    const char *names[TORV_KSF_MAX_FILES];
    uint32_t count = FileNames(names);
    const char *dests[TORV_KSF_MAX_FILES];
    uint32_t n = 0;
    NLOG(0, "total dest files: %lu.", (unsigned long)(count - 1));
    for (uint32_t i = 0; i < count; ++i) {
        if (i == bestIndex) continue;
        if (ThereButNotOpened(names[i], readRc[i])) {
            NLOG(1, "KSF %lu can not be opened now, it is not repaired.", (unsigned long)i);
            continue;
        }
        if (readRc[i] != TORV_OK ||
            memcmp(snaps[i]->digest, snaps[bestIndex]->digest, TORV_KSF_DIGEST_LEN) != 0) {
            NLOG(0, "okFile index:%lu, destFile:%lu, fileCount:%lu.", (unsigned long)bestIndex, (unsigned long)i,
                 (unsigned long)count);
            dests[n++] = names[i];
        }
    }
    return CopyFileToDestFiles(names[bestIndex], dests, n);
}

uint32_t ReadKsfSafety(uint32_t role, const TorvCfg *cfg, KsfMem **keystore) {
    if (keystore == nullptr) {
        NLOG(2, "Invalid input keystore pointer");
        return TORV_E_PARAM;
    }
    ForgetLastWritten(); /* a new start: the files decide, and start-up repairs them */
    g_masterDigestKnown = false;
    KsfMarkInStep(nullptr);
    KsfMem *snaps[TORV_KSF_MAX_FILES];
    if (!AllocSnapshots(snaps, TORV_KSF_MAX_FILES)) return TORV_E_NOMEM;
    const char *names[TORV_KSF_MAX_FILES];
    uint32_t count = FileNames(names);

    NeritProcLockById(kProcLock); /* held from counting the files through creating or choosing */
    if (KsfEraseMarkRemember() != TORV_OK) {
        /* what this process loads could not be told apart from an erase made later */
        NeritProcUnlockById(kProcLock);
        FreeKsfMemArraySnapshot(snaps, TORV_KSF_MAX_FILES);
        return TORV_E_FILE_OPEN;
    }
    for (uint32_t i = 0; i < count; ++i) NeritNewFileRemoveLeftover(names[i]);
    /* "<master>.erase-asked" proves a secure erase was asked and not completed (killed, or failed
     * midway): no file of the store is used; the erase is completed and the start goes on as after
     * it. A "<name>.erasing" alone (a start's erase of damaged files cut short) is only finished:
     * what stands under the store names may have been written back since. */
    char *asked = EraseAskedName(names[0]);
    Look askedLook = asked == nullptr ? Look::kNotKnown : LookAt(asked);
    if (asked != nullptr) NFREE(asked);
    bool eraseCutShort = askedLook == Look::kThere;
    bool notKnown = askedLook == Look::kNotKnown;
    for (uint32_t i = 0; i < count; ++i) {
        char *erasing = ErasingName(names[i]);
        if (erasing == nullptr || LookAt(erasing) == Look::kNotKnown) notKnown = true;
        if (erasing != nullptr) NFREE(erasing);
    }
    if (notKnown) {
        /* Whether an erase was cut short is not known: neither the store is erased nor used. */
        NLOG(2, "Whether a KSF was taken out of use for an erase can not be looked at now, the start is stopped.");
        NeritProcUnlockById(kProcLock);
        FreeKsfMemArraySnapshot(snaps, TORV_KSF_MAX_FILES);
        return TORV_E_FILE_OPEN;
    }
    if (eraseCutShort) {
        NLOG(1, "An erase of the KSF was cut short, it is completed before the start.");
        (void)EraseWholeStore(names, count);
        for (uint32_t i = 0; i < count; ++i) {
            /* a store file, or one taken out of use and not erased, is left: a new store made now
             * would be erased by the next start */
            char *erasing = ErasingName(names[i]);
            bool left = erasing == nullptr || Present(erasing) || Present(names[i]);
            if (erasing != nullptr) NFREE(erasing);
            if (left) {
                NLOG(2, "The erase cut short can not be completed, the start is stopped.");
                NeritProcUnlockById(kProcLock);
                FreeKsfMemArraySnapshot(snaps, TORV_KSF_MAX_FILES);
                return TORV_E_FILE_OPEN;
            }
        }
        if (!ClearEraseAsked(names[0])) {
            NLOG(2, "The erase completed can not be recorded so, the start is stopped.");
            NeritProcUnlockById(kProcLock);
            FreeKsfMemArraySnapshot(snaps, TORV_KSF_MAX_FILES);
            return TORV_E_FILE_OPEN;
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) (void)FinishErasing(names[i]); /* a kept file whose other name went */
    }
    uint32_t usable = 0;
    for (uint32_t i = 0; i < count; ++i) usable += IsKsfFileUsable(names[i]);
    uint32_t rc = TORV_OK;
    bool locked = true;
    if (usable == 0) {
        NLOG(1, "KSF not exist!");
        NeritNotify(TORV_NOTIFY_KSF_CREATED, nullptr, 0);
        uint32_t hardware = PriTorvSysGetIsHardware();
        NLOG(0, "Begin to create ksf, hardware flag: %d.", (int)hardware);
        KsfMem *fresh = snaps[0];
        rc = TorvCreateRootKey(nullptr, hardware == 1 ? 3 : 2, cfg != nullptr ? &cfg->rkCfg : nullptr, &fresh->rk,
                               &fresh->hardRk);
        if (rc != TORV_OK) NLOG(2, "TorvCreateRootKey failed %lu", (unsigned long)rc);
        if (rc == TORV_OK && role == 1) {
            rc = CreateMkArrEx(cfg, fresh);
            if (rc != TORV_OK) NLOG(2, "CreateMkArrEx failed %lu", (unsigned long)rc);
        }
        if (rc == TORV_OK && InitKsfMemArraySafe(fresh) != TORV_OK) rc = TORV_E_NOMEM;
        if (rc == TORV_OK) {
            TorvKsfRk block = fresh->rk; /* still clear */
            rc = WriteKsfSafetyLockable(role == 1 ? 1 : 0, &block, fresh, 0, "CreateKsf");
            NeritWipe(&block, sizeof(block));
            if (rc != TORV_OK) NLOG(2, "WriteKsfSafety failed %lu", (unsigned long)rc);
        }
        if (rc == TORV_OK) {
            fresh->fileName = names[0];
            FreeKsfSnapshot(*keystore);
            *keystore = fresh;
            snaps[0] = nullptr;
        } else {
            TorvKsfHardRkRmvFree(&fresh->hardRk); /* the new hardware key is not kept */
        }
    } else {
        uint32_t best = 0, last = 0;
        uint32_t readRc[TORV_KSF_MAX_FILES] = {0};
        rc = IsAllKsfCorrupt(snaps, &best, &last, readRc);
        if (rc != TORV_OK && StopIfAnyNotOpened(names, count, readRc) != TORV_OK) {
            rc = TORV_E_FILE_OPEN; /* not known to be damaged: neither erased nor replaced */
        } else if (rc != TORV_OK) {
            NLOG(2, "All KSF is corrupt");
            NeritNotify(TORV_NOTIFY_KSF_DAMAGED, nullptr, 0);
            NeritProcUnlockById(kProcLock);
            locked = false;
            if (PriTorvSysGetIsDeleteKsfOnInitFailed() == 1) {
                NLOG(0, "Delete all corrupt KSF on init torv.");
                (void)EraseStoreFiles(false); /* damaged files: processes that hold the store may repair it */
            }
        } else {
            (void)RecoverFromOkFile(snaps, readRc, best);
            RememberMasterDigest(snaps[best]->digest);
            KsfMarkInStep(snaps[best]);
            FreeKsfSnapshot(*keystore);
            *keystore = snaps[best];
            snaps[best] = nullptr;
            if (IsKsfV1((*keystore)->rk.version) && role == 0 && (*keystore)->hardRk.flag == 0) {
                NLOG(2, "V1 not support agent role");
                rc = TORV_E_ROLE_OR_VERSION;
            }
        }
    }
    if (locked) NeritProcUnlockById(kProcLock);
    FreeKsfMemArraySnapshot(snaps, TORV_KSF_MAX_FILES);
    return rc;
}

uint32_t KsfCheckKeyStore(int32_t mode, const TorvCfg *cfg, uint64_t *repairResult, KsfMem *ks) {
    NeritProcLockById(kProcLock);
    KsfMem *snaps[TORV_KSF_MAX_FILES];
    uint32_t result = TORV_OK;
    if (!AllocSnapshots(snaps, TORV_KSF_MAX_FILES)) {
        NeritProcUnlockById(kProcLock);
        return TORV_E_NOMEM;
    }
    if (PriTorvSysGetState() != TORV_STATE_RUNNING) {
        result = TORV_E_NOT_RUNNING;
    } else if (mode == 1) {
        uint32_t best = 0;
        uint32_t readRc[TORV_KSF_MAX_FILES] = {0};
        uint32_t repair;
        const char *names[TORV_KSF_MAX_FILES];
        uint32_t count = FileNames(names);
        bool found = repairResult != nullptr && ks != nullptr && IsAllKsfCorrupt(snaps, &best, &result, readRc) == TORV_OK;
        if (repairResult == nullptr || ks == nullptr) {
            repair = TORV_E_PARAM;
        } else if ((repair = StopIfAnyNotOpened(names, count, readRc)) != TORV_OK) {
            NLOG(2, "A ksf can not be opened now, it is not repaired.");
        } else if (!found) {
            NeritNotify(TORV_NOTIFY_KSF_DAMAGED, nullptr, 0);
            NLOG(2, "All file is corrupt");
            TorvKsfRk block = {};
            KsfHardRk saved = {};
            repair = NewRootKey(nullptr, ks->rk.version, cfg, ks, &block, &saved);
            if (repair == TORV_OK) {
                repair = WriteKsfSafetyLockable(0, &block, ks, 0, "RewriteOnCheckFail");
                KeepOrRestoreMember(repair, ks, &saved);
            }
            NeritWipe(&block, sizeof(block));
        } else if (KnownStale(best, readRc[best], snaps[best])) {
            /* the newest readable file is a copy this process failed to bring up to date: it lacks
             * keys reported stored, so the files are written again from memory */
            NLOG(1, "Best ksf %lu is a stale copy, rewrite ksf from memory.", (unsigned long)best);
            repair = WriteKsfSafetyLockable(0, nullptr, ks, 0, "RewriteOnCheckFail");
        } else {
            repair = RecoverFromOkFile(snaps, readRc, best);
            if (repair != TORV_OK) NLOG(2, "Recover from ok file failed %lu", (unsigned long)repair);
        }
        if (repairResult != nullptr) *repairResult = repair;
        NLOG(0, "end rewriteOncheckFail, errorCode:%lu, returnValue:%lu,", (unsigned long)result, (unsigned long)repair);
    } else {
        const char *names[TORV_KSF_MAX_FILES];
        uint32_t count = FileNames(names);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t rc = ReadKsf(names[i], "KsfCheckKeyStore", snaps[i]);
            NLOG(0, "Read Ksf index %u result:%lu", i, (unsigned long)rc);
            if (rc == TORV_OK) continue;
            result = rc;
            if (mode == 0) {
                NLOG(1, "Read KSF :%u failed, send notify", i);
                NotifyName(TORV_NOTIFY_KSF_NOT_REPAIRED, names[i]);
            }
        }
    }
    NeritProcUnlockById(kProcLock);
    FreeKsfMemArraySnapshot(snaps, TORV_KSF_MAX_FILES);
    return result;
}

uint32_t KsfUpdateRootKey(const uint8_t *entropy, uint32_t entropyLen, const TorvCfg *cfg, KsfMem *ks,
                          uint16_t version) {
    if (ks == nullptr) return TORV_E_PARAM;
    NeritBuff extra = {entropy, entropyLen};
    TorvKsfRk block = {};
    KsfHardRk saved = {};
    uint32_t rc = NewRootKey(entropy != nullptr && entropyLen > 0 ? &extra : nullptr, version, cfg, ks, &block, &saved);
    if (rc != TORV_OK) {
        NLOG(2, "TorvCreateRootKey() failed.");
    } else {
        rc = WriteKsfSafety(0, &block, ks, "KsfUpdateRootKey");
        if (rc != TORV_OK) NLOG(2, "WriteKsfSafety() failed.");
        KeepOrRestoreMember(rc, ks, &saved);
    }
    if (rc == TORV_OK)
        NLOG(0, "TORV root key updated successfully.");
    else
        NLOG(2, "%s update root key failed %lu.", "KsfUpdateRootKey", (unsigned long)rc);
    NeritWipe(&block, sizeof(block));
    return rc;
}

uint32_t GenKsf(KsfMem *ks, const char *fileName, const char *label) {
    if (ks == nullptr || fileName == nullptr) return TORV_E_PARAM;
    TorvKsfRk *written = static_cast<TorvKsfRk *>(NMALLOC(sizeof(TorvKsfRk)));
    if (written == nullptr) {
        NLOG(2, "NERIT_MALLOC failed TorvKsfRk");
        return TORV_E_NOMEM;
    }
    uint8_t digest[TORV_KSF_DIGEST_FIELD_LEN] = {0};
    uint32_t rc = WriteKsf(ks, fileName, nullptr, written, digest, label);
    if (rc == TORV_OK) rc = TorvProtectRkMaterials(written);
    if (rc == TORV_OK) {
        ks->rk = *written;
        if (memcpy_s(ks->digest, sizeof(ks->digest), digest, sizeof(digest)) != 0) {
            NLOG(2, "NERIT_MALLOC failed TorvKsfRk, error code:%lu", (unsigned long)TORV_E_COPY);
            rc = TORV_E_COPY;
        }
    }
    NCLEARFREE(written, sizeof(TorvKsfRk));
    return rc;
}

/* A killed write's "<name>.new" holds a whole key store: erased like the store itself. */
static bool EraseNewFileLeftover(const char *name) {
    char *newName = NeritNewFileName(name);
    if (newName == nullptr) return false;
    struct stat st;
    bool erased = lstat(newName, &st) != 0 || NeritDeleteFileSafe(newName, TORV_KSF_ERASE_MAX);
    if (!erased) NLOG(2, "NeritDeleteFileSafe new file fail.");
    NFREE(newName);
    return erased;
}

/* Every file is first taken out of use (renamed, the renames made durable), then overwritten: an
 * overwrite that fails midway (an I/O error) or a kill leaves no half-erased or untouched file under
 * a store name for a start to take; the retry or the next start finishes it. A file already gone (a
 * failed copy, an earlier erase cut short) counts as erased. 0 when nothing of the store is left, 1
 * otherwise (also while the bytes of a file have another name). Under process lock 0. */
static uint32_t EraseWholeStore(const char *const names[], uint32_t count) {
    uint32_t rc = TORV_OK;
    for (uint32_t i = 0; i < count && rc == TORV_OK; ++i) {
        if (names[i] != nullptr && !TakeOutOfUse(names[i])) rc = 1;
    }
    if (rc != TORV_OK) {
        /* a file still under its store name would be used by a start while the others are gone:
         * nothing is overwritten, every file taken out of use stays for the retry or the next start */
        NLOG(2, "A KSF can not be taken out of use, nothing is erased now.");
        return rc;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (names[i] == nullptr) continue;
        char *erasing = ErasingName(names[i]);
        bool durable = erasing != nullptr && (!Present(erasing) || NeritSyncFolderOf(erasing));
        if (erasing != nullptr) NFREE(erasing);
        if (!durable) {
            /* overwritten now, a power loss could bring the name back over a half-erased file */
            NLOG(2, "A KSF taken out of use can not be made durable, it is erased by the retry.");
            rc = 1;
            continue;
        }
        Erased outcome = FinishErasing(names[i]);
        if (outcome == Erased::kFailed) {
            NLOG(2, i < 2 ? "NeritDeleteFileSafe fail." : "NeritDeleteFileSafe backup file fail.");
        }
        if (outcome != Erased::kDone) rc = 1;
        if (!EraseNewFileLeftover(names[i])) rc = 1;
    }
    return rc;
}

/* Writes "<master>.erase-asked" and makes it durable: true when it is. */
static bool LeaveEraseAsked(const char *master) {
    char *name = EraseAskedName(master);
    if (name == nullptr) return false;
    int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool left = fd >= 0;
    if (fd >= 0 && close(fd) != 0) left = false;
    left = left && NeritSyncFolderOf(name);
    if (!left) NLOG(2, "The erase record can not be written, errno %d.", errno);
    NFREE(name);
    return left;
}

/* Removes "<master>.erase-asked" once nothing of the store is left: true when it is gone, durably
 * (left behind, it would make the next start erase a new store). */
static bool ClearEraseAsked(const char *master) {
    char *name = EraseAskedName(master);
    if (name == nullptr) return false;
    bool gone = (unlink(name) == 0 || errno == ENOENT) && NeritSyncFolderOf(name);
    if (!gone) NLOG(2, "The erase record can not be removed, errno %d.", errno);
    NFREE(name);
    return gone;
}

/* Erases every store file and its leftover new file under process lock 0; with leaveMark, first
 * leaves the erase mark so that processes holding the store stop writing it back, and erases nothing
 * when the mark cannot be written. A file already gone counts as erased, so a retry after a partial
 * erase completes it. 0, or 1 when the mark or any file could not be erased or a store file's bytes
 * survive its name (a second hard link). */
static uint32_t EraseStoreFiles(bool leaveMark) {
    NeritProcLockById(kProcLock);
    int32_t state = PriTorvSysGetState();
    if (state != TORV_STATE_RUNNING && state != TORV_STATE_INITIALISING) {
        NeritProcUnlockById(kProcLock);
        return TORV_E_NOT_RUNNING;
    }
    const char *names[TORV_KSF_MAX_FILES];
    uint32_t count = FileNames(names);
    /* Without its mark an erase would let every process that holds the store write it back: an
     * erase that cannot leave the mark changes nothing. */
    if (leaveMark && KsfEraseMarkLeave() != TORV_OK) {
        NLOG(2, "The erase mark can not be written, nothing is erased.");
        NeritProcUnlockById(kProcLock);
        return 1;
    }
    if (leaveMark && !LeaveEraseAsked(names[0])) {
        NLOG(2, "The record of the erase can not be written, nothing is erased.");
        NeritProcUnlockById(kProcLock);
        return 1;
    }
    uint32_t rc = EraseWholeStore(names, count);
    if (rc == TORV_OK && leaveMark && !ClearEraseAsked(names[0])) rc = 1; /* the retry clears it */
    NeritProcUnlockById(kProcLock);
    return rc;
}

uint32_t SecureEraseKeystore(void) { return EraseStoreFiles(true); }

uint32_t GetUpdateNumberFromKeystore(uint32_t which, const char *fileName, uint32_t *out) {
    if (fileName == nullptr || out == nullptr) return TORV_E_PARAM;
    /* checked before the process lock is touched: a finalisation (under thread lock 0, which the
     * caller holds) releases that lock */
    if (PriTorvSysGetState() != TORV_STATE_RUNNING) {
        NLOG(2, "TORV not running.");
        return TORV_E_NOT_RUNNING;
    }
    KsfMem *ks = static_cast<KsfMem *>(NMALLOC(sizeof(KsfMem)));
    if (ks == nullptr) return TORV_E_NOMEM;
    NeritProcLockById(kProcLock);
    uint32_t rc = ReadKsf(fileName, "GetUpdateNumberFromKeystore", ks);
    if (rc == TORV_OK) *out = which == 1 ? ks->updateNum : ks->sharedMkUpdateNum;
    NeritProcUnlockById(kProcLock);
    FreeKsfSnapshot(ks);
    return rc;
}

uint32_t GetKsfUpdateNumberFromKeystore(const char *fileName, uint32_t *out) {
    return GetUpdateNumberFromKeystore(1, fileName, out);
}
uint32_t GetSharedMkUpdateNumberFromKsf(const char *fileName, uint32_t *out) {
    return GetUpdateNumberFromKeystore(0, fileName, out);
}

uint32_t CfgCheckKeyStore(int32_t mode, uint64_t *repairResult, KsfMem *ks) {
    return KsfCheckKeyStore(mode, CfgGet(), repairResult, ks);
}
uint32_t CfgReadKsfSafety(uint32_t role, KsfMem **keystore) { return ReadKsfSafety(role, CfgGet(), keystore); }
uint32_t CfgUpdateRootKey(const uint8_t *entropy, uint32_t entropyLen, KsfMem *ks, uint16_t version) {
    return KsfUpdateRootKey(entropy, entropyLen, CfgGet(), ks, version);
}

/*
 * Decides whether a caller's file name would name one of the key store files: the master, the
 * backup and, only when the third backup is switched on, the third copy. SameEntry calls two names
 * one entry when the strings are equal, or when their last parts are equal and their folders stat
 * to one device and inode; a folder that cannot be stat'ed makes them different.
 */
#include "torv_store_names.h"

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "nerit_util.h"

namespace {

/* The folder a name is looked up in, and the last part of the name. */
void Split(const std::string &path, std::string *folder, std::string *last) {
    // "x" gives folder "." and last "x"; "/x" gives "/" and "x"; "d/e/x" gives "d/e" and "x".
    size_t slash = path.find_last_of('/');
    *folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    *last = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameEntry(const std::string &a, const std::string &b) {
    if (a == b) return true;
    std::string folderA, lastA, folderB, lastB;
    Split(a, &folderA, &lastA);
    Split(b, &folderB, &lastB);
    struct stat sa, sb;
    return lastA == lastB && stat(folderA.c_str(), &sa) == 0 && stat(folderB.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool KsfNamesStoreFile(const char *file) {
    if (file == nullptr) return false;
    const char *names[] = {PriTorvSysGetKsf(0), PriTorvSysGetKsf(1),
                           PriTorvSysGetIsEnableThirdBackup() == 1 ? PriTorvSysGetKsfBackupKsf() : nullptr};
    for (const char *name : names) {
        if (name == nullptr) continue;
        if (SameEntry(file, name)) return true;
    }
    return false;
}

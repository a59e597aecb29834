// Reading a folder's entries to its end, or knowing that it was not.
//
// readdir ends a listing with NULL both at the end of the folder and on a failure (EIO on a soft
// NFS mount), and only errno tells them apart. A loop that does not look takes a listing cut
// short for the whole folder: a number on disk missed, a file kept or removed wrongly. The
// listings of the event spool, the replicated sets, the extent copies' journals and staging files
// and the automatic import's process check go through these calls, which clear errno before each
// readdir and report the failure, so that the caller takes the folder as unknown. (The image
// listing, the Rivelink daemon check and the source-set claims have loops of their own.)
#ifndef VELMORA_FOLDER_LISTING_H
#define VELMORA_FOLDER_LISTING_H

#include <dirent.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora {

// What a visitor tells the listing after an entry.
enum class Listing {
    Next,  // go on to the next entry
    Stop,  // the caller has what it needs: the listing ends here, which is no failure
};

// Called once per entry with the listed folder's descriptor (for fstatat and the like) and the
// entry; "." and ".." are never passed.
using EntryVisitor = std::function<Listing(int folderFd, const struct dirent& entry)>;

// Visits the entries of the open stream `dir`, from where it stands, in readdir's order. True
// when the folder was read to its end or the visitor stopped it; false when a readdir failed
// (errno holds its error): the entries visited were then only a part of the folder. The stream
// stays open.
bool VisitEntries(DIR* dir, const EntryVisitor& visit);

// A stream of its own on the folder open at `folderFd`, at the folder's start: the folder opened
// afresh through the descriptor (never a copy of it, whose shared position would need a seek
// that reports no failure). nullptr, errno set, when it cannot be opened. Close it with closedir;
// `folderFd` stays open and where it was.
DIR* OpenFolderStream(int folderFd);

// Opens the folder at `path` (opendir), visits its entries as VisitEntries does, and closes it.
// False, errno set, when the folder cannot be opened (ENOENT: there is none) or read to its end.
bool VisitFolder(const std::string& path, const EntryVisitor& visit);

}  // namespace velmora

// The names in the open folder `directory` that `wanted` accepts, listed from the folder's start
// through a stream of its own (OpenFolderStream). False (ERR record naming `what`, DBG when
// `quiet`) when the listing fails or ends early with an error: `names` then holds only what was
// read, which is no whole listing.
bool ListDirectoryNames(int directory, const std::string& what, const std::function<bool(const std::string&)>& wanted,
                        std::vector<std::string>& names, bool quiet = false);

#endif  // VELMORA_FOLDER_LISTING_H

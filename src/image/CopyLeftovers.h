// The files that copies make beside an image file in its folder, under names no image has (the
// LSU never lists them): the source links of appliance copy tasks (copy/CopySourceName.h) and
// the staging files of extent copies (copy/ExtentCopyTarget.h). Their name forms live here, below
// the LSU, so that the deletion of an image removes them with it: a link left by a killed call
// would keep the deleted file's bytes, and the task of a killed extent copy may land its staging
// file after the retry's clean-up.
#ifndef VELMORA_COPY_LEFTOVERS_H
#define VELMORA_COPY_LEFTOVERS_H

#include <sys/stat.h>

#include <string>
#include <vector>

// The start of a copy task's source link: ".copy-source-<16 random hex digits>".
const char COPY_SOURCE_LINK_PREFIX[] = ".copy-source-";

// The start of the staging names of extent copies to the image file `fileName`:
// ".extent-copy-<16 hex digits of fileName's hash>-"; a staging name adds 16 random hex digits.
std::string ExtentCopyStagingPrefix(const std::string& fileName);

// True for a staging file name of the form the extent copies make for `prefix`.
bool IsExtentCopyStagingName(const std::string& name, const std::string& prefix);

// The staging files of the target `fileName` in `directory` but `kept` (only names of the form
// the extent copies make: other names on the share are left alone). False for a listing that is
// not whole (ERR record).
bool ListExtentCopyStagingFiles(int directory, const std::string& fileName, const std::string& kept,
                                std::vector<std::string>& names);

// Removes the staging file `name` of an extent copy to `fileName` from `directory` (INFO record
// when it was there).
void RemoveExtentCopyLeftover(int directory, const std::string& name, const std::string& fileName);

// Removes every staging file of the image file `fileName` (its name in the directory) from the
// directory open as `directory`, through that descriptor, whether it changes or not: the
// deletion of an image calls it, as the copy task of a killed call may land its file after the
// retry's clean-up. A listing that fails or ends early gets an ERR record.
void RemoveExtentCopyStagingFiles(int directory, const std::string& fileName);

// Removes every copy's source link (".copy-source-*") of the open directory `directory` that is
// the file `file` (device and inode, looked at without following a link), as the file is deleted:
// a link left by a call that was killed would otherwise keep the deleted file's bytes. `what`
// names the directory in records. A link that cannot be removed stays, with an ERR record.
void RemoveCopySourceLinksOf(int directory, const std::string& what, const struct stat& file);

#endif  // VELMORA_COPY_LEFTOVERS_H

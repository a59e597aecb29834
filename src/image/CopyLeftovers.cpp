// What copies leave beside an image file (see CopyLeftovers.h).
#include "image/CopyLeftovers.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "base/FolderListing.h"
#include "common/Log.h"
#include "common/RandomHex.h"

namespace {

// Staging files of extent copies are named with this prefix, which starts with a dot.
const char EXTENT_COPY_STAGING_PREFIX[] = ".extent-copy-";

}  // namespace

std::string ExtentCopyStagingPrefix(const std::string& fileName)
{
    // The prefix is the constant, then Hex64 of the std::hash of the image file's name, then "-".
    // This keys each image file's staging files to that file within one folder.
    return EXTENT_COPY_STAGING_PREFIX + Hex64(std::hash<std::string>{}(fileName)) + "-";
}

bool IsExtentCopyStagingName(const std::string& name, const std::string& prefix)
{
    // The name must be the prefix followed by exactly 16 lowercase hex digits; only the part after
    // the prefix is checked for digits. Example: prefix + "0123456789abcdef" matches, while 15
    // digits or an uppercase "A" do not.
    return name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

bool ListExtentCopyStagingFiles(int directory, const std::string& fileName, const std::string& kept,
                                std::vector<std::string>& names)
{
    const std::string prefix = ExtentCopyStagingPrefix(fileName);
    // The result is the listing's own result, so a listing cut short reports false. An empty
    // `kept` excludes nothing, since every matching name is longer than the prefix.
    return ListDirectoryNames(
        directory, "image file " + fileName,
        [&](const std::string& name) { return IsExtentCopyStagingName(name, prefix) && name != kept; }, names);
}

void RemoveExtentCopyLeftover(int directory, const std::string& name, const std::string& fileName)
{
    // With flag 0, unlinkat removes no directory. A failure is silent, and only a removal that
    // succeeded is logged.
    if (unlinkat(directory, name.c_str(), 0) == 0) {
        LOGGER_INFO("Removed %s, left by an extent copy to %s that did not end", name.c_str(), fileName.c_str());
    }
}

void RemoveExtentCopyStagingFiles(int directory, const std::string& fileName)
{
    std::vector<std::string> names;
    (void)ListExtentCopyStagingFiles(directory, fileName, "", names);  // a listing cut short removes what it found
    for (const std::string& name : names) {
        RemoveExtentCopyLeftover(directory, name, fileName);
    }
}

void RemoveCopySourceLinksOf(int directory, const std::string& what, const struct stat& file)
{
    std::vector<std::string> links;
    (void)ListDirectoryNames(directory, what, [](const std::string& name) {
        // sizeof minus 1 leaves out the array's terminating null, so only the prefix's characters
        // are compared.
        return name.compare(0, sizeof(COPY_SOURCE_LINK_PREFIX) - 1, COPY_SOURCE_LINK_PREFIX) == 0;
    }, links);  // what was not listed stays
    for (const std::string& link : links) {
        struct stat st;
        // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a symbolic link fails S_ISREG. Only
        // regular entries with the same device and inode as `file`, that is, hard links to it, are
        // removed.
        if (fstatat(directory, link.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_dev != file.st_dev || st.st_ino != file.st_ino) {
            continue;  // gone, or a link of another file
        }
        // ENOENT means the entry went away after the stat, so it is not reported.
        if (unlinkat(directory, link.c_str(), 0) != 0 && errno != ENOENT) {
            LOGGER_ERR("Cannot remove the copy's source link %s/%s of a deleted image, errno %d: its bytes stay",
                       what.c_str(), link.c_str(), errno);
        }
    }
}

// Destinations kept watched after a failed copy (see CopyPendingRemovals.h).
#include "copy/CopyPendingRemovals.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "base/ShareAccess.h"
#include "common/Log.h"
#include "common/ProductConstants.h"
#include "copy/CopyTaskWrites.h"

namespace {

// The leading dot keeps marks hidden. DestinationOfMark reverses PendingRemovalMarkOf by taking
// the text after this prefix and appending the image suffix.
const char MARK_PREFIX[] = ".copy-pending-removal-";

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The destination a mark names; empty for a name that is no mark.
std::string DestinationOfMark(const std::string& mark)
{
    const std::string prefix = MARK_PREFIX;
    // A name that is only the prefix names no destination; without the size check it would map to
    // the bare image suffix.
    if (mark.compare(0, prefix.size(), prefix) != 0 || mark.size() == prefix.size()) {
        return std::string();
    }
    // For example, ".copy-pending-removal-backup1" maps to "backup1" followed by the image suffix.
    return mark.substr(prefix.size()) + IMAGE_FILE_SUFFIX;
}

}  // namespace

// A destination without the image suffix would keep its whole name as the stem, and
// DestinationOfMark would then add the suffix to it. That is why MarkDestinationPendingRemoval
// refuses such names.
std::string PendingRemovalMarkOf(const std::string& destination)
{
    // The image suffix is left out: a name holding it would be listed as an image.
    const std::string stem =
        EndsWith(destination, IMAGE_FILE_SUFFIX) ? destination.substr(0, destination.size() - IMAGE_FILE_SUFFIX.size())
                                                 : destination;
    return MARK_PREFIX + stem;
}

bool MarkDestinationPendingRemoval(int directory, const std::string& what, const std::string& destination)
{
    if (!EndsWith(destination, IMAGE_FILE_SUFFIX)) {
        LOGGER_ERR("%s/%s is no image file name: what its copy task writes later is not watched", what.c_str(),
                   destination.c_str());
        return false;
    }
    const std::string mark = PendingRemovalMarkOf(destination);
    // O_CREAT without O_TRUNC reuses a mark that already exists, so marking the same destination
    // twice leaves one mark.
    share::ScopedFd fd(share::OpenAt(directory, mark, O_WRONLY | O_CREAT, 0600));
    // The file is synced and then its directory, so the mark's name survives a crash before the
    // failure is reported; if either sync fails, the destination counts as unmarked.
    if (fd.get() < 0 || fsync(fd.get()) != 0 || fsync(directory) != 0) {
        LOGGER_ERR("Cannot mark %s/%s for removal, errno %d: a copy task that lands there later stays",
                   what.c_str(), destination.c_str(), errno);
        return false;
    }
    LOGGER_WARN("%s/%s is kept watched: the next copy to %s removes what its task writes there later",
                what.c_str(), destination.c_str(), what.c_str());
    return true;
}

void RemoveWhatLandedAtPendingDestinations(int directory, const std::string& what, const std::string& ownDestination)
{
    std::vector<std::string> marks;
    // The filter keeps only names that parse as marks, so no other entry of the directory is ever
    // looked at or removed here.
    if (!ListDirectoryNames(directory, what, [](const std::string& name) { return !DestinationOfMark(name).empty(); },
                            marks)) {
        LOGGER_ERR("The marks of copies reported failed in %s cannot be listed: what their tasks wrote stays until "
                   "the next copy there", what.c_str());
        return;
    }
    for (const std::string& mark : marks) {
        const std::string destination = DestinationOfMark(mark);
        const std::string path = what + "/" + destination;
        const CopyTaskTraces look = LookAtCopyTaskTraces(directory, path, NamesOfTaskWritingTo(destination));
        bool landed = false;
        // removed starts from look.whole, so when the look was not whole the mark stays even if
        // every listed entry was removed.
        bool removed = look.whole;
        for (const auto& entry : look.entries) {
            // A temporary removed under a running task makes its final rename fail: nothing lands.
            if (unlinkat(directory, entry.first.c_str(), 0) == 0 || errno == ENOENT) {
                LOGGER_INFO("Removed %s/%s, written by a copy task after its copy was reported failed", what.c_str(),
                            entry.first.c_str());
                // Only the destination itself sets landed; removing temporaries alone means a task
                // may still be writing, so the mark is kept.
                landed = landed || entry.first == destination;
            } else {
                LOGGER_ERR("Cannot remove %s/%s, written by a copy task after its copy was reported failed, errno %d",
                           what.c_str(), entry.first.c_str(), errno);
                removed = false;
            }
        }
        // The calling copy's own mark is dropped even when something failed, because from now on
        // that call watches the destination itself.
        if ((removed && landed) || destination == ownDestination) {
            // ENOENT means the mark is already gone, for example because a copy from another
            // server removed it first.
            if (unlinkat(directory, mark.c_str(), 0) != 0 && errno != ENOENT) {
                LOGGER_ERR("Cannot remove the mark %s/%s, errno %d", what.c_str(), mark.c_str(), errno);
            }
        }
    }
}

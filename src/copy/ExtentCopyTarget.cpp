// The target image of an extent copy (see ExtentCopyTarget.h).
#include "copy/ExtentCopyTarget.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "common/Common.h"
#include "image/Image.h"
#include "image/ImageNames.h"
#include "common/Log.h"
#include "base/ShareAccess.h"
#include "image/VelmoraImage.h"
#include "common/WholeIo.h"
#include "appliance/CopyTaskWrites.h"
#include "common/RandomHex.h"
#include "image/CopyLeftovers.h"
#include "ost/stsp_handles.h"

namespace {

// True when the definition at the start of `region` names the image `baseName`/`date`.
bool NamesTheImage(const std::string& region, const std::string& baseName, const std::string& date)
{
    if (region.size() < sizeof(sts_image_def_v10_t)) {
        return false;
    }
    sts_image_def_v10_t stored;
    std::memcpy(&stored, region.data(), sizeof stored);
    std::string storedName;
    std::string storedDate;
    return ImageNamesFromHost(stored, storedName, storedDate) && storedName == baseName && storedDate == date;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `staged` is what the appliance's copy of the source makes: a regular file with no
// other name, whose data (the bytes behind the reserved region) is as long as the source's.
bool IsWholeCopy(const struct stat& staged, sts_uint64_t sourceDataSize)
{
    if (!S_ISREG(staged.st_mode) || staged.st_nlink != 1 || staged.st_size < 0) {
        return false;
    }
    sts_uint64_t size = static_cast<sts_uint64_t>(staged.st_size);
    return (size > IMAGE_DATA_OFFSET ? size - IMAGE_DATA_OFFSET : 0) == sourceDataSize;
}

}  // namespace

ExtentCopyTarget::~ExtentCopyTarget()
{
    if (m_directory >= 0) {
        close(m_directory);
    }
}

bool ExtentCopyTarget::Prepare(stsp_image_handle_t target)
{
    m_image = dynamic_cast<VelmoraImage*>(target->image);
    std::string baseName;
    std::string date;
    if (m_image == nullptr || !ImageNamesFromHost(target->image_def, baseName, date)) {
        LOGGER_ERR("The target image of the extent copy is no image file");
        return false;
    }
    const std::string& path = m_image->GetPath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        LOGGER_ERR("The target image of the extent copy has no directory: %s", path.c_str());
        return false;
    }
    m_directoryPath = path.substr(0, slash);
    m_fileName = path.substr(slash + 1);
    // The image's folder on the share, reached without following a link on the way.
    m_directory = share::OpenPath(m_directoryPath, O_RDONLY | O_DIRECTORY);
    if (m_directory < 0) {
        LOGGER_ERR("Cannot open directory %s of the extent copy's target, errno %d", m_directoryPath.c_str(), errno);
        return false;
    }
    m_stagingName = ExtentCopyStagingPrefix(m_fileName) + RandomHex64();

    if (!m_image->ReadReservedRegion(m_region)) {
        return false;
    }
    if (!NamesTheImage(m_region, baseName, date)) {
        // A header of another image (or none) is no definition of this one.
        LOGGER_WARN("Image file %s holds no header of image <%s>: its definition comes from the host",
                    path.c_str(), baseName.c_str());
        m_region.assign(reinterpret_cast<const char*>(&target->image_def), sizeof(target->image_def));
    }
    m_region.resize(IMAGE_DATA_OFFSET, '\0');
    return true;
}

void ExtentCopyTarget::NoteLeftovers()
{
    m_leftovers.clear();
    std::vector<std::string> names;
    (void)ListExtentCopyStagingFiles(m_directory, m_fileName, m_stagingName, names);  // what was not listed stays
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(m_directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            m_leftovers[name] = st;
        }
    }
}

void ExtentCopyTarget::RemoveUnchangedLeftovers()
{
    for (const auto& leftover : m_leftovers) {
        const std::string& name = leftover.first;
        struct stat now;
        if (fstatat(m_directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (!UnchangedFile(leftover.second, now)) {
            LOGGER_INFO("%s changed during this extent copy to %s: a task may still write it, it stays",
                        name.c_str(), m_fileName.c_str());
            continue;
        }
        RemoveExtentCopyLeftover(m_directory, name, m_fileName);
    }
    m_leftovers.clear();
}

bool ExtentCopyTarget::Install(sts_uint64_t sourceDataSize)
{
    // The staging name is on a share others write to: what is there now may be no file of this
    // copy (a link to another image, a pipe or a device, a file cut short). Only a regular file is
    // opened at all (opening a pipe or a device acts on it), and it is checked before anything is
    // written through it.
    int staged = share::OpenAt(m_directory, m_stagingName, O_WRONLY);
    int openError = staged < 0 ? errno : 0;
    struct stat stagedStat;
    if (staged < 0 || fstat(staged, &stagedStat) != 0 || !IsWholeCopy(stagedStat, sourceDataSize)) {
        LOGGER_ERR("The copy %s/%s is no regular file of one name holding the source's %llu data bytes (open errno "
                   "%d): it is discarded", m_directoryPath.c_str(), m_stagingName.c_str(),
                   static_cast<unsigned long long>(sourceDataSize), openError);
        if (staged >= 0) {
            close(staged);
        }
        Discard();
        return false;
    }
    bool ok = ost_common::PwriteWhole(staged, m_region.data(), m_region.size(), 0) && fsync(staged) == 0;
    if (close(staged) != 0) {
        ok = false;
    }
    if (!ok) {
        LOGGER_ERR("Cannot write the header of the copy %s/%s, errno %d", m_directoryPath.c_str(),
                   m_stagingName.c_str(), errno);
        Discard();
        return false;
    }
    if (!ReplaceTarget()) {
        Discard();
        return false;
    }
    m_renamed = true;
    m_copy = stagedStat;
    if (fsync(m_directory) != 0 && errno != EINVAL) {
        // The rename may not survive a power loss: no success is reported for it.
        LOGGER_ERR("Cannot sync directory %s after the copy's rename, errno %d", m_directoryPath.c_str(), errno);
        return false;
    }
    int fd = openat(m_directory, m_fileName.c_str(), m_image->OpenFlags());
    struct stat now;
    if (fd < 0 || fstat(fd, &now) != 0 || !SameFile(now, stagedStat)) {
        LOGGER_ERR("The copied file %s/%s cannot be opened as the one renamed there, errno %d",
                   m_directoryPath.c_str(), m_fileName.c_str(), errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    m_image->AdoptReplacedFile(fd);
    return true;
}

bool ExtentCopyTarget::TargetIsTheHandlesFile(int directory, const char* name) const
{
    struct stat handle;
    struct stat named;
    if (fstat(m_image->GetDescriptor(), &handle) != 0 || handle.st_nlink == 0 ||
        fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(handle, named)) {
        LOGGER_ERR("Image file %s/%s is no longer the file the copy's target has open (deleted or replaced): the "
                   "copy is not installed", m_directoryPath.c_str(), m_fileName.c_str());
        return false;
    }
    return true;
}
// The target's old file, now under the staging name, goes: a removal that fails for a moment (an
// I/O error on the share) is tried again, since what stays would hold the old data beside the
// copied target until the next copy to that name or the image's deletion.
void ExtentCopyTarget::RemoveReplacedFile() const
{
    const int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (unlinkat(m_directory, m_stagingName.c_str(), 0) == 0 || errno == ENOENT) {
            return;
        }
        if (attempt == attempts) {
            LOGGER_WARN("The replaced file of %s/%s stays as %s, errno %d; the next extent copy to it or its "
                        "deletion removes it", m_directoryPath.c_str(), m_fileName.c_str(), m_stagingName.c_str(),
                        errno);
            return;
        }
    }
}


bool ExtentCopyTarget::ReplaceTarget() const
{
    // The exchange replaces the target only while it exists and shows what it replaced; file
    // systems without it (NFS v3) get a check and a plain rename.
    if (renameat2(m_directory, m_stagingName.c_str(), m_directory, m_fileName.c_str(), RENAME_EXCHANGE) == 0) {
        if (!TargetIsTheHandlesFile(m_directory, m_stagingName.c_str())) {
            // Another file had taken the target's name: it goes back there.
            (void)renameat2(m_directory, m_stagingName.c_str(), m_directory, m_fileName.c_str(), RENAME_EXCHANGE);
            return false;
        }
        RemoveReplacedFile();
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        LOGGER_ERR("Cannot exchange the copy %s/%s with %s, errno %d", m_directoryPath.c_str(), m_stagingName.c_str(),
                   m_fileName.c_str(), errno);
        return false;
    }
    if (!TargetIsTheHandlesFile(m_directory, m_fileName.c_str())) {
        return false;
    }
    if (renameat(m_directory, m_stagingName.c_str(), m_directory, m_fileName.c_str()) != 0) {
        LOGGER_ERR("Cannot rename the copy %s/%s over %s, errno %d", m_directoryPath.c_str(), m_stagingName.c_str(),
                   m_fileName.c_str(), errno);
        return false;
    }
    return true;
}

void ExtentCopyTarget::Discard() const
{
    if (m_directory >= 0 && !m_stagingName.empty()) {
        (void)unlinkat(m_directory, m_stagingName.c_str(), 0);
    }
}

void ExtentCopyTarget::DiscardOnceSettled(bool sourceWithdrawn) const
{
    if (m_directory < 0 || m_stagingName.empty()) {
        return;
    }
    // The staging name is this call's own: every name that contains it is its task's, and none
    // stood before the task.
    const std::string staging = m_stagingName;
    const std::string path = m_directoryPath + "/" + m_stagingName;
    const bool removed = RemoveCopyTaskWritesOnceSettled(m_directory, path,
                                                         [staging](const std::string& name) {
                                                             return name.find(staging) != std::string::npos;
                                                         },
                                                         NothingStoodBeforeTheTask());
    if (!removed || !sourceWithdrawn) {
        LOGGER_ERR("The copy task to %s may still write after this extent copy is reported failed: once that file "
                   "(and any hidden name holding it) stops changing, delete it", path.c_str());
    }
}

ExtentCopyTarget::Holder ExtentCopyTarget::TargetNameHolds() const
{
    struct stat own;
    if (m_directory < 0) {
        return Holder::kUnknown;
    }
    if (m_renamed) {
        own = m_copy;
    } else if (fstat(m_image->GetDescriptor(), &own) != 0) {
        return Holder::kUnknown;
    }
    struct stat named;
    if (fstatat(m_directory, m_fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Holder::kAnotherOrNone : Holder::kUnknown;
    }
    return SameFile(own, named) ? Holder::kThisTarget : Holder::kAnotherOrNone;
}

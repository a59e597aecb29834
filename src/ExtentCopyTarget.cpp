// The target image of an extent copy (see ExtentCopyTarget.h).
#include "ExtentCopyTarget.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "Image.h"
#include "ImageNames.h"
#include "Log.h"
#include "VelmoraImage.h"
#include "WholeIo.h"
#include "stsp_handles.h"

namespace {

// Every staging name starts with this; RemoveLeftovers also requires the per-target hash after it,
// so staging files of other targets never match.
const char STAGING_PREFIX[] = ".extent-copy-";

std::string Hex64(unsigned long long value)
{
    // Always 16 zero-padded lowercase hex digits plus the terminator, so 0xab gives
    // "00000000000000ab"; RemoveLeftovers relies on this fixed length.
    char text[17];
    (void)snprintf(text, sizeof text, "%016llx", value);
    return text;
}

std::string RandomHex64()
{
    std::random_device device;
    // Two draws of the device are joined as the high and low halves of the value.
    unsigned long long value = (static_cast<unsigned long long>(device()) << 32) | device();
    return Hex64(value);
}

// True when the definition at the start of `region` names the image `baseName`/`date`.
bool NamesTheImage(const std::string& region, const std::string& baseName, const std::string& date)
{
    // A region shorter than one definition cannot hold one, so it names no image.
    if (region.size() < sizeof(sts_image_def_v10_t)) {
        return false;
    }
    sts_image_def_v10_t stored;
    // Copied out rather than cast, since the string's bytes need not be aligned for the struct.
    std::memcpy(&stored, region.data(), sizeof stored);
    std::string storedName;
    std::string storedDate;
    return ImageNamesFromHost(stored, storedName, storedDate) && storedName == baseName && storedDate == date;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    // Device and inode identify a file whatever its name; Install uses this to check that the name
    // it opens after the rename is the file it wrote.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

ExtentCopyTarget::~ExtentCopyTarget()
{
    // Stays -1 when Prepare failed before opening the directory.
    if (m_directory >= 0) {
        close(m_directory);
    }
}

bool ExtentCopyTarget::Prepare(stsp_image_handle_t target)
{
    // The cast gives null when the handle's image is of another kind, and Prepare then refuses it.
    m_image = dynamic_cast<VelmoraImage*>(target->image);
    std::string baseName;
    std::string date;
    if (m_image == nullptr || !ImageNamesFromHost(target->image_def, baseName, date)) {
        LOGGER_ERR("The target image of the extent copy is no image file");
        return false;
    }
    const std::string& path = m_image->GetPath();
    size_t slash = path.rfind('/');
    // "/dir/img" gives directory "/dir" and file "img"; a file directly under "/" (slash at 0) is
    // refused like a path with no slash.
    if (slash == std::string::npos || slash == 0) {
        LOGGER_ERR("The target image of the extent copy has no directory: %s", path.c_str());
        return false;
    }
    m_directoryPath = path.substr(0, slash);
    m_fileName = path.substr(slash + 1);
    // Kept open so that listing, unlinking, renaming and reopening all resolve in this one
    // directory, even if its path is renamed meanwhile.
    m_directory = open(m_directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_directory < 0) {
        LOGGER_ERR("Cannot open directory %s of the extent copy's target, errno %d", m_directoryPath.c_str(), errno);
        return false;
    }
    // The prefix depends only on the file name, so every call for this target shares it; the
    // random part keeps calls apart.
    m_stagingPrefix = STAGING_PREFIX + Hex64(std::hash<std::string>{}(m_fileName)) + "-";
    m_stagingName = m_stagingPrefix + RandomHex64();

    if (!m_image->ReadReservedRegion(m_region)) {
        return false;
    }
    if (!NamesTheImage(m_region, baseName, date)) {
        // A header of another image (or none) is no definition of this one.
        LOGGER_WARN("Image file %s holds no header of image <%s>: its definition comes from the host",
                    path.c_str(), baseName.c_str());
        m_region.assign(reinterpret_cast<const char*>(&target->image_def), sizeof(target->image_def));
    }
    // Truncates or zero-pads to exactly IMAGE_DATA_OFFSET bytes, so a definition taken from the
    // host is followed by a zeroed metadata area.
    m_region.resize(IMAGE_DATA_OFFSET, '\0');
    return true;
}

void ExtentCopyTarget::RemoveLeftovers() const
{
    // A duplicate, because closedir closes the descriptor that fdopendir took, while m_directory
    // must stay open for the unlinkat calls below.
    int listFd = fcntl(m_directory, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
    if (dir == nullptr) {
        LOGGER_ERR("Cannot list directory %s, errno %d", m_directoryPath.c_str(), errno);
        if (listFd >= 0) {
            close(listFd);
        }
        return;
    }
    // The duplicate shares its read position with m_directory, so the listing is started from the
    // beginning.
    rewinddir(dir);
    std::vector<std::string> leftovers;
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Only names of the form this code makes: other names on the share are left alone.
        bool staging = name.size() == m_stagingName.size() &&
                       name.compare(0, m_stagingPrefix.size(), m_stagingPrefix) == 0 &&
                       name.find_first_not_of("0123456789abcdef", m_stagingPrefix.size()) == std::string::npos;
        // This call's own staging file is never treated as a leftover.
        if (staging && name != m_stagingName) {
            leftovers.push_back(name);
        }
    }
    closedir(dir);
    // Removed only after the listing is closed; a failed unlink is silently skipped.
    for (const std::string& name : leftovers) {
        if (unlinkat(m_directory, name.c_str(), 0) == 0) {
            LOGGER_INFO("Removed %s/%s, left by an extent copy that did not end", m_directoryPath.c_str(),
                        name.c_str());
        }
    }
}

bool ExtentCopyTarget::Install()
{
    // Without O_CREAT the staged file must already exist; O_NOFOLLOW refuses a symbolic link in
    // its place.
    int staged = openat(m_directory, m_stagingName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat stagedStat;
    // The region is flushed before the rename, so the name never points at a copy whose header is
    // not yet on disk.
    bool ok = staged >= 0 && fstat(staged, &stagedStat) == 0 && S_ISREG(stagedStat.st_mode) &&
              ost_common::PwriteWhole(staged, m_region.data(), m_region.size(), 0) && fsync(staged) == 0;
    // A failing close counts as a failed write.
    if (staged >= 0 && close(staged) != 0) {
        ok = false;
    }
    if (!ok) {
        LOGGER_ERR("Cannot write the header of the copy %s/%s, errno %d", m_directoryPath.c_str(),
                   m_stagingName.c_str(), errno);
        Discard();
        return false;
    }
    // Until this rename the target's name still holds the old file.
    if (renameat(m_directory, m_stagingName.c_str(), m_directory, m_fileName.c_str()) != 0) {
        LOGGER_ERR("Cannot rename the copy %s/%s over %s, errno %d", m_directoryPath.c_str(), m_stagingName.c_str(),
                   m_fileName.c_str(), errno);
        Discard();
        return false;
    }
    int fd = openat(m_directory, m_fileName.c_str(), m_image->OpenFlags());
    struct stat now;
    // Another file put under the name between the rename and this open shows a different device or
    // inode and is refused.
    if (fd < 0 || fstat(fd, &now) != 0 || !SameFile(now, stagedStat)) {
        LOGGER_ERR("The copied file %s/%s cannot be opened as the one renamed there, errno %d",
                   m_directoryPath.c_str(), m_fileName.c_str(), errno);
        if (fd >= 0) {
            close(fd);
        }
        // No Discard here: after the rename the staging name no longer exists.
        return false;
    }
    m_image->AdoptReplacedFile(fd);
    return true;
}

void ExtentCopyTarget::Discard() const
{
    // Nothing to remove when Prepare failed before naming the staging file.
    if (m_directory >= 0 && !m_stagingName.empty()) {
        (void)unlinkat(m_directory, m_stagingName.c_str(), 0);
    }
}

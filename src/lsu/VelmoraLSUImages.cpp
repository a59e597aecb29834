// The image files of an LSU: paths and the choice of mount, create, open, delete (with the
// deleted-backup list) and the listing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/Common.h"
#include "image/CopyLeftovers.h"
#include "image/ImageNames.h"
#include "common/Log.h"
#include "common/ProductConstants.h"
#include "base/FolderListing.h"
#include "base/ShareAccess.h"
#include "base/TestSeams.h"
#include "common/VelmoraException.h"
#include "image/VelmoraImage.h"
#include "lsu/LineAppend.h"
#include "lsu/VelmoraLSU.h"
#include "ost/sts_status.h"

namespace {

// Set while the plug-in is loaded (SetImageDeletedCall), read by every deletion.
std::atomic<ImageDeletedCall> imageDeletedCall{nullptr};

// Flags of a new image file: read-write, created exclusively, direct and synchronous I/O.
const int CREATE_FLAGS = O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_SYNC;
// An image opened for writing: direct and data-synchronous I/O.
const int OPEN_WRITE_FLAGS = O_RDWR | O_EXCL | O_DSYNC | O_DIRECT;
const int OPEN_READ_FLAGS = O_RDONLY | O_SYNC;
const int OPEN_MODE_WRITE = 2;
// A file changed within this many seconds (or in the future) is still being written.
const time_t SETTLE_SECONDS = 60;
const char* const BACKUP_HEADER_MARK = "_C1_HDR";

static_assert(CREATE_FLAGS == 0x1050C2, "flags of a new image file");
static_assert(OPEN_WRITE_FLAGS == 0x5082, "flags of an image opened for writing");
static_assert(OPEN_READ_FLAGS == 0x101000, "flags of an image opened for reading");

}  // namespace

void SetImageDeletedCall(ImageDeletedCall call)
{
    imageDeletedCall.store(call);
}

std::string VelmoraLSU::ConstructImagePath(const ImageDefinition& definition)
{
    mp_string directory = DetermineMountTarget(definition.date);
    if (directory.empty()) {
        return "";
    }
    return directory + PATH_SEPARATOR + definition.basename + ":" + definition.date + IMAGE_FILE_SUFFIX;
}

namespace {

using share::ScopedFd;

// Opens a mount directory of the LSU when it is still a mount: a directory on another device
// than its parent. -1 (ERR record) otherwise: a mount that went away since the mount check (an
// administrator's unmount, another process's dead-mount clean-up) leaves the local directory
// under it, and an image written there never reaches the appliance. Everything done through
// the descriptor stays on the file system that was checked, even if the mount goes later.
int OpenMountDirectory(const std::string& directory)
{
    ScopedFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        LOGGER_ERR("Failed to open mount directory <%s>, error <%d>", directory.c_str(), errno);
        return -1;
    }
    struct stat self;
    struct stat parent;
    if (fstat(fd.get(), &self) != 0 || fstatat(fd.get(), "..", &parent, 0) != 0) {
        LOGGER_ERR("Failed to examine mount directory <%s>, error <%d>", directory.c_str(), errno);
        return -1;
    }
    if (self.st_dev == parent.st_dev) {
        LOGGER_ERR("Mount directory <%s> is no longer a mount: no image work there", directory.c_str());
        return -1;
    }
    return fd.release();
}

// Where an image lives: its checked mount directory (open) and its file name there.
struct ImageLocation {
    ScopedFd directory;
    std::string fileName;
    std::string path;  // for records and the image object
};

// Fills `where` for an image: false (ERR record) when its names are refused, the LSU has no
// mount, or the mount its date selects is gone. A refused name never reaches the file system.
bool LocateImage(VelmoraLSU& lsu, const ImageDefinition& definition, ImageLocation& where)
{
    if (!AreSafeImageNames(definition.basename, definition.date)) {
        LOGGER_ERR("Refused image name <%s> with date <%s>", definition.basename.c_str(), definition.date.c_str());
        return false;
    }
    std::string directory = lsu.DetermineMountTarget(definition.date);
    if (directory.empty()) {
        LOGGER_ERR("LSU %s is not mounted: no path for image <%s>", lsu.GetFileSystemName().c_str(),
                   definition.basename.c_str());
        return false;
    }
    where.fileName = definition.basename + ":" + definition.date + IMAGE_FILE_SUFFIX;
    where.path = directory + PATH_SEPARATOR + where.fileName;
    where.directory.reset(OpenMountDirectory(directory));
    if (where.directory.get() < 0) {
        return false;
    }
    RunTestSeam(GetTestSeams().afterImageDirectoryOpen);
    return true;
}

}  // namespace

namespace {

bool IsOutOfSpace(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

}  // namespace

Image* VelmoraLSU::CreateImage(ImageDefinition definition)
{
    return CreateImage(definition, nullptr);
}

Image* VelmoraLSU::CreateImage(const ImageDefinition& definition, bool* exists)
{
    if (exists != nullptr) {
        *exists = false;
    }
    ImageLocation where;
    if (!LocateImage(*this, definition, where)) {
        return nullptr;
    }
    const std::string& path = where.path;
    LOGGER_DBG("Start to create image <%s>", path.c_str());
    int fd = share::OpenAt(where.directory.get(), where.fileName, CREATE_FLAGS, 0700);
    if (fd < 0) {
        int error = errno;
        if (error == EEXIST) {
            LOGGER_ERR("Image file <%s> already exists", path.c_str());
            if (exists != nullptr) {
                *exists = true;
            }
        } else if (error == EACCES) {
            LOGGER_ERR("Permission denied for creating image <%s>", path.c_str());
        } else {
            LOGGER_ERR("Unknown error happened while creating image <%s>, error <%d>", path.c_str(), error);
        }
        if (IsOutOfSpace(error)) {
            throw VelmoraException("No space left for a new image file", STS_CODE_NO_SPACE);
        }
        return nullptr;
    }
    VelmoraImage* image = new VelmoraImage();
    image->SetFile(this, path, definition.basename, definition.date);
    image->SetDescriptor(fd);

    ssize_t written = ost_common::SysWrite(fd, &definition.rawDef, sizeof(definition.rawDef));
    if (written != static_cast<ssize_t>(sizeof(definition.rawDef))) {
        int error = errno;
        // The exclusive create made this file: a file without a whole header would block
        // every retry of the same image and later be listed with a broken definition. Only
        // while the name is still this file: another writer may have put its own there since.
        (void)share::RemoveAtIfStill(where.directory.get(), where.fileName, fd);
        delete image;
        std::string message = "Error in write: errno " + std::to_string(error) + ", num_written " +
                              std::to_string(static_cast<unsigned long long>(static_cast<sts_uint64_t>(written)));
        throw VelmoraException(message.c_str(), written < 0 && IsOutOfSpace(error) ? STS_CODE_NO_SPACE : STS_EINTERNAL);
    }
    // The host is told the image exists once the create returns: its new name is flushed in
    // its folder first (the close flushes only the file).
    if (fsync(where.directory.get()) != 0) {
        int error = errno;
        LOGGER_ERR("Failed to flush the directory of new image file <%s>, error <%d>: image not created",
                   path.c_str(), error);
        // Nothing names this file but the failed create: a retry of the same image must not find
        // it. Only while the name is still this file, as above.
        (void)share::RemoveAtIfStill(where.directory.get(), where.fileName, fd);
        delete image;
        if (IsOutOfSpace(error)) {
            throw VelmoraException("No space left for a new image file", STS_CODE_NO_SPACE);
        }
        return nullptr;
    }
    image->SetPlace(where.directory.release(), where.fileName);
    image->SetExpectedHeader(&definition.rawDef, sizeof(definition.rawDef));
    LOGGER_DBG("Created image: %s", path.c_str());
    return image;
}

Image* VelmoraLSU::OpenImage(ImageDefinition definition, int mode)
{
    return OpenImage(definition, mode, nullptr);
}

Image* VelmoraLSU::OpenImage(const ImageDefinition& definition, int mode, bool* missing)
{
    if (missing != nullptr) {
        *missing = false;
    }
    ImageLocation where;
    if (!LocateImage(*this, definition, where)) {
        return nullptr;
    }
    const std::string& path = where.path;
    LOGGER_DBG("Start to open image: <%s>", path.c_str());
    int flags = mode == OPEN_MODE_WRITE ? OPEN_WRITE_FLAGS : OPEN_READ_FLAGS;
    int fd = share::OpenAt(where.directory.get(), where.fileName, flags);
    if (fd < 0) {
        int error = errno;
        if (error == EACCES) {
            LOGGER_ERR("Permission denied for opening image <%s>", path.c_str());
        } else if (error == ENOENT && missing != nullptr) {
            LOGGER_INFO("Image %s can not be found", path.c_str());  // the caller decides
            *missing = true;
        } else if (error == ENOENT) {
            LOGGER_ERR("Image %s can not be found", path.c_str());
        } else {
            LOGGER_ERR("Unknown error happened while opening image <%s>, error <%d>", path.c_str(), error);
        }
        return nullptr;
    }
    VelmoraImage* image = new VelmoraImage();
    image->SetFile(this, path, definition.basename, definition.date);
    image->SetDescriptor(fd);
    if (mode == OPEN_MODE_WRITE) {
        image->SetPlace(where.directory.release(), where.fileName);
        // A whole header there now must still be there at the close.
        std::string header;
        if (image->ReadHeaderNow(header) && header.size() == IMAGE_HEADER_SIZE) {
            image->SetExpectedHeader(header.data(), header.size());
        }
    }
    LOGGER_DBG("Opened image: %s", path.c_str());
    return image;
}

namespace {

// Appends a backup ID to ost_event/ost_delete of a mount directory, written whole and synced
// (AppendWholeLine), with the new names of the list and its folder: false (ERR record) when it
// is not on the disk.
bool RecordDeletedBackup(int directoryFd, const std::string& directory, const std::string& backupId)
{
    std::string listPath = directory + PATH_SEPARATOR + OST_EVENT_DIR + PATH_SEPARATOR + OST_DELETE_FILE;
    ScopedFd eventDirectory(share::MakeDirectoryAt(directoryFd, OST_EVENT_DIR, 0700));
    if (eventDirectory.get() < 0) {
        LOGGER_ERR("Failed to make <%s/%s>, error <%d>", directory.c_str(), OST_EVENT_DIR.c_str(), errno);
        return false;
    }
    ScopedFd list(share::OpenAt(eventDirectory.get(), OST_DELETE_FILE, O_RDWR | O_APPEND | O_CREAT, 0600));
    if (list.get() < 0) {
        LOGGER_ERR("Failed to open the deleted backup list <%s>, error <%d>", listPath.c_str(), errno);
        return false;
    }
    // An empty list may sit in a folder made just now: the mount directory is flushed for the
    // folder's name (the append flushes the folder for the list's).
    struct stat listStat;
    if (fstat(list.get(), &listStat) != 0 || (listStat.st_size == 0 && fsync(directoryFd) != 0)) {
        LOGGER_ERR("Failed to make the deleted backup list <%s> durable, error <%d>", listPath.c_str(), errno);
        return false;
    }
    // A failed append leaves the list as it was, and a line never starts behind a partial one:
    // the target expires every line's backup.
    if (!AppendWholeLine(list.get(), backupId, eventDirectory.get())) {
        LOGGER_ERR("Failed to record the deleted backup id in <%s>, error <%d>", listPath.c_str(), errno);
        return false;
    }
    return true;
}

}  // namespace

int VelmoraLSU::DeleteImage(ImageDefinition definition)
{
    ImageLocation where;
    if (!LocateImage(*this, definition, where)) {
        return -1;
    }
    const std::string& path = where.path;
    LOGGER_DBG("Start to delete image: <%s>", path.c_str());

    // The deletion of a backup's header image is recorded first, for the expiry of the
    // backup's replicas (which passes the ID to a NetBackup command: only plain IDs are
    // written). Without the record the image stays, so that the host deletes it again.
    size_t mark = definition.basename.find(BACKUP_HEADER_MARK);
    if (mark != std::string::npos && mark != 0) {
        std::string backupId = definition.basename.substr(0, mark);
        if (!IsSafeBackupId(backupId)) {
            LOGGER_ERR("Backup id <%s> refused: image <%s> not deleted", backupId.c_str(), path.c_str());
            return -1;
        }
        std::string directory = path.substr(0, path.size() - where.fileName.size() - 1);
        if (!RecordDeletedBackup(where.directory.get(), directory, backupId)) {
            return -1;
        }
    }

    // The file's identity, for the copies' source links of it (a killed call's link stays).
    struct stat file;
    const bool identified = fstatat(where.directory.get(), where.fileName.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(file.st_mode);
    if (share::RemoveAt(where.directory.get(), where.fileName) != 0) {
        int error = errno;
        if (error == ENOENT) {
            // Already gone (another host's delete, a repeated one, a replayed entry): the
            // deletion is done, which is no failure.
            LOGGER_INFO("Image %s can not be found", path.c_str());
        } else if (error == EACCES) {
            LOGGER_ERR("Permission denied for deleting image <%s>", path.c_str());
            return -1;
        } else {
            LOGGER_ERR("Unknown error happened while deleting image <%s>, error <%d>", path.c_str(), error);
            return -1;
        }
    }
    if (identified) {
        RemoveCopySourceLinksOf(where.directory.get(), path.substr(0, path.size() - where.fileName.size() - 1), file);
    }
    RemoveExtentCopyStagingFiles(where.directory.get(), where.fileName);
    // One flush of the folder makes the removals durable, the image's first: a deletion that
    // answers success never comes back after a power cut. An image found gone already is
    // flushed too, as an earlier call may have removed it and failed here.
    if (fsync(where.directory.get()) != 0) {
        LOGGER_ERR("Failed to flush the directory of deleted image <%s>, error <%d>: the deletion may not last",
                   path.c_str(), errno);
        return -1;
    }
    // Without the call, the events raised for the image would outlive it, and a later copy of the
    // same name would raise none: the deletion is not whole.
    ImageDeletedCall call = imageDeletedCall.load();
    if (call == nullptr) {
        LOGGER_ERR("No call is set to forget the replicated events raised for deleted image <%s>: the deletion "
                   "fails", path.c_str());
        return -1;
    }
    call(*this, definition.basename);
    return 0;
}

std::vector<Image*>* VelmoraLSU::GetImageList()
{
    std::map<mp_string, mp_string> mounts = GetMountPointsMap();
    if (mounts.empty()) {
        LOGGER_ERR("LSU %s has no mount: its images cannot be listed", GetFileSystemName().c_str());
        return nullptr;
    }
    mp_string directory = mounts.begin()->second;
    ScopedFd directoryFd(OpenMountDirectory(directory));
    std::vector<std::string> names;
    if (directoryFd.get() < 0 || GetImageName(directoryFd.get(), names) == -1) {
        LOGGER_ERR("Failed to get image list from: %s", directory.c_str());
        return nullptr;
    }
    std::vector<Image*>* images = new std::vector<Image*>();
    for (const std::string& name : names) {
        std::string baseName;
        std::string date;
        if (!SplitImageFileName(name, baseName, date)) {
            continue;
        }
        // Only names that open and delete accept are listed: the host must be able to act on
        // every image it is shown.
        if (!AreSafeImageNames(baseName, date)) {
            LOGGER_WARN("File <%s> of <%s> holds no image name this system accepts: not listed", name.c_str(),
                        directory.c_str());
            continue;
        }
        // A file without its whole header (its writer died between the create and the header
        // write) has no definition to list; it is still opened and deleted by its name.
        ScopedFd file(share::OpenAt(directoryFd.get(), name, O_RDONLY));
        struct stat st;
        if (file.get() < 0 || fstat(file.get(), &st) != 0) {
            int error = errno;
            LOGGER_ERR("Failed to open listed image <%s%s%s>, error <%d>", directory.c_str(), PATH_SEPARATOR.c_str(),
                       name.c_str(), error);
            // Gone since it was read (a delete), or no longer a regular file (refused, recorded):
            // no image. Any other failure leaves unknown whether it is one: the listing fails
            // rather than leave an image out.
            if (file.get() < 0 && (error == ENOENT || error == ELOOP || error == EPERM)) {
                continue;
            }
            for (Image* listed : *images) {
                delete listed;
            }
            delete images;
            return nullptr;
        }
        if (static_cast<sts_uint64_t>(st.st_size) < IMAGE_HEADER_SIZE) {
            LOGGER_WARN("Image file <%s%s%s> holds no whole header: not listed", directory.c_str(),
                        PATH_SEPARATOR.c_str(), name.c_str());
            continue;
        }
        VelmoraImage* image = new VelmoraImage(this, directory.c_str(), baseName.c_str(), date.c_str(), file.release());
        if (!image->Examined()) {
            // Its definition is unknown: the listing fails rather than show an empty one.
            LOGGER_ERR("Listed image <%s%s%s> could not be examined", directory.c_str(), PATH_SEPARATOR.c_str(),
                       name.c_str());
            delete image;
            for (Image* listed : *images) {
                delete listed;
            }
            delete images;
            return nullptr;
        }
        images->push_back(image);
    }
    return images;
}

struct dirent* ReadDirectoryEntry(DIR* dir, int alreadyRead)
{
    int failAfter = GetTestSeams().failImageReaddirAfter.load();
    if (failAfter >= 0 && alreadyRead >= failAfter) {
        errno = EIO;
        return nullptr;
    }
    return readdir(dir);
}

int32_t VelmoraLSU::GetImageName(int directoryFd, std::vector<std::string>& names)
{
    // Entries are read from a descriptor of their own (closedir closes it), from the folder's
    // start; several threads list at once, so the working directory is never changed.
    DIR* dir = velmora::OpenFolderStream(directoryFd);
    if (dir == nullptr) {
        LOGGER_ERR("Open file faild, Error code is %d", errno);
        return -1;
    }
    const int listFd = dirfd(dir);
    // readdir tells the end of the folder from a failure only by errno: it is cleared before
    // each call, and a failure (EIO on a soft NFS mount) fails the listing instead of ending it
    // short. So does an entry that cannot be examined but for one removed meanwhile.
    bool failed = false;
    int read = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = ReadDirectoryEntry(dir, read++);
        if (entry == nullptr) {
            if (errno != 0) {
                LOGGER_ERR("Reading the image folder failed, Error code is %d", errno);
                failed = true;
            }
            break;
        }
        struct stat st;
        if (fstatat(listFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int error = errno;
            LOGGER_ERR("lstat faild, Error code is %d", error);
            if (error == ENOENT) {
                continue;  // removed since it was read
            }
            failed = true;
            break;
        }
        time_t now = time(nullptr);
        if (!S_ISDIR(st.st_mode) && now - st.st_mtime <= SETTLE_SECONDS) {
            LOGGER_INFO("file is being modified, filename  %s, curtime :%ld, modify name: %ld ", entry->d_name,
                        static_cast<long>(now), static_cast<long>(st.st_mtime));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            LOGGER_WARN("Entry <%s> is a link or special file: not listed", entry->d_name);
            continue;
        }
        names.push_back(entry->d_name);
    }
    if (closedir(dir) != 0) {
        LOGGER_ERR("closedir faild, Error code is %d", errno);
        return -1;
    }
    return failed ? -1 : 0;
}

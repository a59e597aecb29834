// The image files of an LSU: paths and the choice of mount, create, open, delete (with the
// deleted-backup list) and the listing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "Common.h"
#include "ImageNames.h"
#include "Log.h"
#include "ProductConstants.h"
#include "VelmoraException.h"
#include "VelmoraImage.h"
#include "VelmoraLSU.h"
#include "sts_status.h"

namespace {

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

std::string VelmoraLSU::ConstructImagePath(const ImageDefinition& definition)
{
    mp_string directory = DetermineMountTarget(definition.date);
    if (directory.empty()) {
        return "";
    }
    return directory + PATH_SEPARATOR + definition.basename + ":" + definition.date + IMAGE_FILE_SUFFIX;
}

namespace {

// The path of an image, or "" (ERR record) when its names are refused or the LSU has no mount:
// a refused name never reaches the file system, and no path ever starts at its root.
std::string CheckedImagePath(VelmoraLSU& lsu, const ImageDefinition& definition)
{
    if (!IsSafeImageName(definition.basename) || !IsSafeImageName(definition.date)) {
        LOGGER_ERR("Refused image name <%s> with date <%s>", definition.basename.c_str(), definition.date.c_str());
        return "";
    }
    std::string path = lsu.ConstructImagePath(definition);
    if (path.empty()) {
        LOGGER_ERR("LSU %s is not mounted: no path for image <%s>", lsu.GetFileSystemName().c_str(),
                   definition.basename.c_str());
    }
    return path;
}

}  // namespace

Image* VelmoraLSU::CreateImage(ImageDefinition definition)
{
    std::string path = CheckedImagePath(*this, definition);
    if (path.empty()) {
        return nullptr;
    }
    LOGGER_DBG("Start to create image <%s>", path.c_str());
    VelmoraImage* image = new VelmoraImage();
    image->SetFile(this, path, definition.basename);
    int fd = open(path.c_str(), CREATE_FLAGS, 0700);
    if (fd < 0) {
        int error = errno;
        if (error == EEXIST) {
            LOGGER_ERR("Image file <%s> already exists", path.c_str());
        } else if (error == EACCES) {
            LOGGER_ERR("Permission denied for creating image <%s>", path.c_str());
        } else {
            LOGGER_ERR("Unknown error happened while creating image <%s>, error <%d>", path.c_str(), error);
        }
        delete image;
        return nullptr;
    }
    image->SetDescriptor(fd);

    ssize_t written = ost_common::SysWrite(fd, &definition.rawDef, sizeof(definition.rawDef));
    if (written != static_cast<ssize_t>(sizeof(definition.rawDef))) {
        int error = errno;
        delete image;
        // The exclusive create made this file: a file without a whole header would block
        // every retry of the same image and later be listed with a broken definition.
        (void)unlink(path.c_str());
        std::string message = "Error in write: errno " + std::to_string(error) + ", num_written " +
                              std::to_string(static_cast<unsigned long long>(static_cast<sts_uint64_t>(written)));
        throw VelmoraException(message.c_str(), STS_EINTERNAL);
    }
    LOGGER_DBG("Created image: %s", path.c_str());
    return image;
}

Image* VelmoraLSU::OpenImage(ImageDefinition definition, int mode)
{
    std::string path = CheckedImagePath(*this, definition);
    if (path.empty()) {
        return nullptr;
    }
    LOGGER_DBG("Start to open image: <%s>", path.c_str());
    VelmoraImage* image = new VelmoraImage();
    image->SetFile(this, path, definition.basename);
    int fd = open(path.c_str(), mode == OPEN_MODE_WRITE ? OPEN_WRITE_FLAGS : OPEN_READ_FLAGS);
    if (fd < 0) {
        int error = errno;
        if (error == EACCES) {
            LOGGER_ERR("Permission denied for opening image <%s>", path.c_str());
        } else if (error == ENOENT) {
            LOGGER_ERR("Image %s can not be found", path.c_str());
        } else {
            LOGGER_ERR("Unknown error happened while opening image <%s>, error <%d>", path.c_str(), error);
        }
        delete image;
        return nullptr;
    }
    image->SetDescriptor(fd);
    LOGGER_DBG("Opened image: %s", path.c_str());
    return image;
}

int VelmoraLSU::DeleteImage(ImageDefinition definition)
{
    std::string path = CheckedImagePath(*this, definition);
    if (path.empty()) {
        return -1;
    }
    LOGGER_DBG("Start to delete image: <%s>", path.c_str());
    if (unlink(path.c_str()) != 0) {
        int error = errno;
        if (error == ENOENT) {
            LOGGER_ERR("Image %s can not be found", path.c_str());
        } else if (error == EACCES) {
            LOGGER_ERR("Permission denied for deleting image <%s>", path.c_str());
            return -1;
        } else {
            LOGGER_ERR("Unknown error happened while deleting image <%s>, error <%d>", path.c_str(), error);
            return -1;
        }
    }

    size_t mark = definition.basename.find(BACKUP_HEADER_MARK);
    if (definition.basename.empty() || mark == std::string::npos || mark == 0) {
        return 0;
    }
    // The backup is recorded as deleted for the expiry of its replicas, which passes the ID to
    // a NetBackup command: only plain IDs are written.
    std::string backupId = definition.basename.substr(0, mark);
    if (!IsSafeBackupId(backupId)) {
        LOGGER_ERR("Backup id <%s> refused: not recorded as deleted", backupId.c_str());
        return 0;
    }
    std::string directory = DetermineMountTarget(definition.date) + PATH_SEPARATOR + OST_EVENT_DIR;
    if (ost_common::CommAccess(directory.c_str(), 0) == -1) {
        ost_common::CreatePath(directory);
    }
    std::string listPath = directory + PATH_SEPARATOR + OST_DELETE_FILE;
    FILE* list = fopen(listPath.c_str(), "ab");
    if (list == nullptr) {
        LOGGER_ERR("Failed to record the deleted backup id in <%s>", listPath.c_str());
        return 0;
    }
    std::string line = backupId + "\n";
    (void)fwrite(line.data(), 1, line.size(), list);
    fclose(list);
    return 0;
}

std::vector<Image*>* VelmoraLSU::GetImageList()
{
    std::vector<Image*>* images = new std::vector<Image*>();
    std::map<mp_string, mp_string> mounts = GetMountPointsMap();
    if (mounts.empty()) {
        return images;
    }
    mp_string directory = mounts.begin()->second;
    std::vector<std::string> names;
    if (GetImageName(directory, names) == -1 || names.empty()) {
        LOGGER_DBG("Failed to get image list from: %s", directory.c_str());
        return images;
    }
    for (const std::string& name : names) {
        std::string baseName;
        std::string date;
        if (!SplitImageFileName(name, baseName, date)) {
            continue;
        }
        images->push_back(new VelmoraImage(this, directory.c_str(), baseName.c_str(), date.c_str()));
    }
    return images;
}

int32_t VelmoraLSU::GetImageName(mp_string directory, std::vector<std::string>& names)
{
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        LOGGER_ERR("Open file faild, Error code is %d", errno);
        return -1;
    }
    // Entries are taken through the directory's descriptor: several threads list at once, so
    // the working directory is never changed.
    int dirFd = dirfd(dir);
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        struct stat st;
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            LOGGER_ERR("lstat faild, Error code is %d", errno);
            continue;
        }
        time_t now = time(nullptr);
        if (now - st.st_mtime <= SETTLE_SECONDS) {
            LOGGER_INFO("file is being modified, filename  %s, curtime :%ld, modify name: %ld ", entry->d_name,
                        static_cast<long>(now), static_cast<long>(st.st_mtime));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            continue;
        }
        names.push_back(entry->d_name);
    }
    if (closedir(dir) != 0) {
        LOGGER_ERR("closedir faild, Error code is %d", errno);
        return -1;
    }
    return 0;
}

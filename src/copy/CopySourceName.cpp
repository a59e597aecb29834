// A name of the copy's own for the source file of an appliance copy task (see CopySourceName.h).
#include "copy/CopySourceName.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "base/ShareAccess.h"
#include "common/Log.h"
#include "appliance/CopyTaskWrites.h"
#include "common/RandomHex.h"
#include "image/CopyLeftovers.h"
#include "image/VelmoraImage.h"

CopySourceName::CopySourceName(const std::string& directory, const std::string& fileName)
    : m_directory(directory), m_name(fileName)
{
    share::ScopedFd dir(share::OpenPath(directory, O_RDONLY | O_DIRECTORY));
    struct stat source;
    if (dir.get() < 0 || fstatat(dir.get(), fileName.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(source.st_mode)) {
        LOGGER_WARN("The copy task reads %s/%s under its own name: no link of the call's own can be made there, "
                    "errno %d", directory.c_str(), fileName.c_str(), errno);
        return;
    }
    const std::string link = COPY_SOURCE_LINK_PREFIX + RandomHex64();
    if (linkat(dir.get(), fileName.c_str(), dir.get(), link.c_str(), 0) != 0) {
        LOGGER_WARN("The copy task reads %s/%s under its own name: the link %s cannot be made, errno %d",
                    directory.c_str(), fileName.c_str(), link.c_str(), errno);
        return;
    }
    struct stat linked;
    if (fstatat(dir.get(), link.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(linked.st_mode) ||
        linked.st_dev != source.st_dev || linked.st_ino != source.st_ino) {
        // The source was replaced between the look and the link: the new name (made by this
        // call, no other file had it) is dropped and the task reads the source's name.
        LOGGER_WARN("The link %s/%s is not the file %s: the copy task reads the file under its own name",
                    directory.c_str(), link.c_str(), fileName.c_str());
        (void)unlinkat(dir.get(), link.c_str(), 0);
        return;
    }
    m_name = link;
    m_linked = true;
    m_linkedFile = linked;
}

CopySourceName::~CopySourceName()
{
    (void)Withdraw();
}

bool CopySourceName::Withdraw()
{
    if (!m_linked) {
        return true;
    }
    share::ScopedFd dir(share::OpenPath(m_directory, O_RDONLY | O_DIRECTORY));
    struct stat now;
    if (dir.get() < 0) {
        LOGGER_ERR("The directory %s cannot be opened to remove the copy's source link %s, errno %d: it stays",
                   m_directory.c_str(), m_name.c_str(), errno);
        return false;
    }
    if (fstatat(dir.get(), m_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            m_linked = false;
            return true;
        }
        LOGGER_ERR("The copy's source link %s/%s cannot be looked at, errno %d: it stays", m_directory.c_str(),
                   m_name.c_str(), errno);
        return false;
    }
    // The name is this call's own (64 random bits); with the same inode it is the link this call
    // made, even when a remount gave the share another device number.
    if (!S_ISREG(now.st_mode) || now.st_ino != m_linkedFile.st_ino) {
        LOGGER_ERR("%s/%s is no longer the copy's source link: it stays", m_directory.c_str(), m_name.c_str());
        m_linked = false;
        return false;
    }
    if (unlinkat(dir.get(), m_name.c_str(), 0) != 0 && errno != ENOENT) {
        LOGGER_ERR("Cannot remove the copy's source link %s/%s, errno %d: it stays", m_directory.c_str(),
                   m_name.c_str(), errno);
        return false;
    }
    m_linked = false;
    return true;
}

std::unique_ptr<CopySourceName> OwnNameOfCopySource(stsp_image_handle_t source, const std::string& imageFile)
{
    const VelmoraImage* image = source != nullptr ? dynamic_cast<const VelmoraImage*>(source->image) : nullptr;
    if (image == nullptr || imageFile.size() < 2 || imageFile[0] != '/') {
        return nullptr;
    }
    const std::string& path = image->GetPath();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || path.compare(slash, std::string::npos, imageFile) != 0) {
        return nullptr;
    }
    return std::unique_ptr<CopySourceName>(new CopySourceName(path.substr(0, slash), imageFile.substr(1)));
}

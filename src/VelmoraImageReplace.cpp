// An image whose file was replaced under its path by a whole-file copy (see VelmoraImage.h).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "Log.h"
#include "VelmoraImage.h"
#include "WholeIo.h"

namespace {

// The open flags that decide how the image's file is used; the rest (O_CREAT, O_EXCL) belonged
// to the open that made it.
const int KEPT_FLAGS = O_ACCMODE | O_DIRECT | O_DSYNC | O_SYNC;

}  // namespace

bool VelmoraImage::ReadHeader(sts_image_def_v10_t* header) const
{
    int fd = open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        LOGGER_ERR("Cannot open %s to read its header, errno %d", m_path.c_str(), errno);
        return false;
    }
    ssize_t got = ost_common::PreadWhole(fd, header, sizeof(*header), 0);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof(*header))) {
        LOGGER_ERR("The header of %s cannot be read", m_path.c_str());
        return false;
    }
    return true;
}

bool VelmoraImage::AdoptReplacedFile(const sts_image_def_v10_t& header)
{
    int flags = m_fd >= 0 ? fcntl(m_fd, F_GETFL) : O_RDONLY;
    if (flags < 0) {
        LOGGER_ERR("Cannot read the open flags of image <%s>, errno %d", m_basename.c_str(), errno);
        return false;
    }
    // The header goes through a buffered descriptor: direct I/O needs aligned buffers and sizes.
    int writer = open(m_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (writer < 0) {
        LOGGER_ERR("Cannot open %s to write its header, errno %d", m_path.c_str(), errno);
        return false;
    }
    bool ok = ost_common::PwriteWhole(writer, &header, sizeof(header), 0) && fsync(writer) == 0;
    if (close(writer) != 0) {
        ok = false;
    }
    if (!ok) {
        LOGGER_ERR("Failed to write the header of %s", m_path.c_str());
        return false;
    }
    int fd = open(m_path.c_str(), (flags & KEPT_FLAGS) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        LOGGER_ERR("Cannot open the replaced file %s, errno %d", m_path.c_str(), errno);
        return false;
    }
    if (m_fd >= 0) {
        close(m_fd);
    }
    m_fd = fd;
    m_position = ~static_cast<sts_uint64_t>(0);
    UpdateInfo();
    return true;
}

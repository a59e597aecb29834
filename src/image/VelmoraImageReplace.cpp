// An image whose file was replaced under its path by a whole-file copy (see VelmoraImage.h).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "image/Image.h"
#include "common/Log.h"
#include "image/VelmoraImage.h"
#include "common/WholeIo.h"

namespace {

// The open flags that decide how the image's file is used; the rest (O_CREAT, O_EXCL) belonged
// to the open that made it.
const int KEPT_FLAGS = O_ACCMODE | O_DIRECT | O_DSYNC | O_SYNC;

}  // namespace

bool VelmoraImage::ReadReservedRegion(std::string& region) const
{
    // The open descriptor may use direct I/O, which needs aligned transfers: the same file is
    // read through a plain descriptor of its own.
    std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    int fd = m_fd >= 0 ? open(self.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        LOGGER_ERR("Cannot open image <%s> to read its header, errno %d", m_basename.c_str(), errno);
        return false;
    }
    region.assign(IMAGE_DATA_OFFSET, '\0');
    ssize_t got = ost_common::PreadWhole(fd, &region[0], region.size(), 0);
    close(fd);
    if (got < 0) {
        LOGGER_ERR("The header of image <%s> cannot be read, errno %d", m_basename.c_str(), errno);
        return false;
    }
    region.resize(static_cast<size_t>(got));
    return true;
}

int VelmoraImage::OpenFlags() const
{
    int flags = m_fd >= 0 ? fcntl(m_fd, F_GETFL) : O_RDONLY;
    return (flags < 0 ? O_RDONLY : flags & KEPT_FLAGS) | O_NOFOLLOW | O_CLOEXEC;
}

void VelmoraImage::AdoptReplacedFile(int fd)
{
    if (m_fd >= 0) {
        close(m_fd);
    }
    m_fd = fd;
    m_position = ~static_cast<sts_uint64_t>(0);
    // The file is the copy's now: what this object wrote before is no longer its measure.
    m_writtenEnd = 0;
    m_cutShort = false;
    // The copy installed the header the image now has: that one must be there at the close.
    std::string header;
    if (!m_expectedHeader.empty() && ReadHeaderNow(header)) {
        m_expectedHeader = header;
    }
    (void)UpdateInfo();
}

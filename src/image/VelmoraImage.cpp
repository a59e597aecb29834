#include "image/VelmoraImage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/Common.h"
#include "image/ImageTiming.h"
#include "common/Log.h"
#include "common/ProductConstants.h"
#include "base/ShareAccess.h"
#include "common/WholeIo.h"
#include "fenlock.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"

namespace {

const sts_uint64_t NO_POSITION = ~static_cast<sts_uint64_t>(0);
const sts_uint64_t LARGEST_FILE_OFFSET = static_cast<sts_uint64_t>(INT64_MAX);
// A file changed within this many seconds of the clock (either way) may still be in its writer's hands
// (the time the LSU's listings give a file to settle).
const time_t CREATION_SETTLE_SECONDS = 60;

}  // namespace

Image::~Image() {}

bool ImageRangeFits(sts_uint64_t offset, sts_uint64_t length)
{
    // offset + 262144 + length must not pass the largest file offset (nor wrap to the header).
    if (offset > LARGEST_FILE_OFFSET - IMAGE_DATA_OFFSET) {
        return false;
    }
    return length <= LARGEST_FILE_OFFSET - IMAGE_DATA_OFFSET - offset;
}

VelmoraImage::VelmoraImage() : m_fd(-1), m_directoryFd(-1), m_lsu(nullptr), m_position(NO_POSITION) {}

VelmoraImage::VelmoraImage(ImageSpace* lsu, const char* directory, const char* baseName, const char* date)
    : VelmoraImage(lsu, directory, baseName, date, -1)
{
}

VelmoraImage::VelmoraImage(ImageSpace* lsu, const char* directory, const char* baseName, const char* date, int fd)
    : m_fd(-1), m_directoryFd(-1), m_lsu(lsu), m_position(NO_POSITION)
{
    m_basename = baseName;
    im_info.imageName = baseName;
    im_info.idef.basename = baseName;
    im_info.idef.date = date;
    im_info.idef.size = 0;
    m_path = std::string(directory) + PATH_SEPARATOR + baseName + ":" + date + IMAGE_FILE_SUFFIX;

    if (fd < 0) {
        fd = share::OpenPath(m_path, O_RDONLY);
    }
    if (fd < 0) {
        int error = errno;
        if (error == EACCES) {
            LOGGER_ERR("Permission denied for creating image(%s) error:%d", m_path.c_str(), error);
        } else if (error == ENOENT) {
            LOGGER_ERR("%s could not be found %d", m_path.c_str(), error);
        } else {
            LOGGER_ERR("Unknown error while creating image(%s) - Error ID: %d", m_path.c_str(), error);
        }
        return;
    }
    m_fd = fd;
    (void)UpdateInfo();
    close(m_fd);
    m_fd = -1;
    m_position = NO_POSITION;
}

VelmoraImage::~VelmoraImage()
{
    if (m_fd != -1) {
        close(m_fd);
        m_fd = -1;
    }
    if (m_directoryFd != -1) {
        close(m_directoryFd);
    }
}

void VelmoraImage::SetFile(ImageSpace* lsu, const std::string& path, const std::string& baseName,
                           const std::string& date)
{
    m_lsu = lsu;
    m_path = path;
    m_basename = baseName;
    im_info.imageName = baseName;
    im_info.idef.basename = baseName;
    im_info.idef.date = date;
}

void VelmoraImage::SetPlace(int directoryFd, const std::string& fileName)
{
    if (m_directoryFd != -1) {
        close(m_directoryFd);
    }
    m_directoryFd = directoryFd;
    m_fileName = fileName;
}

bool VelmoraImage::IsStillInPlace() const
{
    if (m_directoryFd == -1 || m_fd == -1) {
        return true;
    }
    struct stat open;
    struct stat named;
    if (fstat(m_fd, &open) != 0) {
        LOGGER_ERR("Failed to examine image file <%s>, error <%d>", m_path.c_str(), errno);
        return false;
    }
    if (open.st_nlink == 0) {
        LOGGER_ERR("Image file <%s> was deleted while it was open", m_path.c_str());
        return false;
    }
    if (fstatat(m_directoryFd, m_fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
        LOGGER_ERR("Image file <%s> is no longer the file that was written, error <%d>", m_path.c_str(), errno);
        return false;
    }
    if (m_cutShort || IsShorterThanWritten(open)) {
        LOGGER_ERR("Image file <%s> is shorter than the data written to it: it was truncated while it was written",
                   m_path.c_str());
        return false;
    }
    if (!m_expectedHeader.empty()) {
        // Another party may have truncated the file under its writer: the same inode, the data
        // written since at its offsets, and the header gone (zeros or nothing).
        std::string now;
        if (!ReadHeaderNow(now) || now != m_expectedHeader) {
            LOGGER_ERR("Image file <%s> no longer holds the header written at its create: it was truncated or "
                       "overwritten while it was written", m_path.c_str());
            return false;
        }
    }
    return true;
}

bool VelmoraImage::FlushWritten() const
{
    if (m_directoryFd == -1 || m_fd == -1) {
        return true;
    }
    if (fsync(m_fd) != 0) {
        LOGGER_ERR("Failed to flush image file <%s>, error <%d>", m_path.c_str(), errno);
        return false;
    }
    return true;
}

bool VelmoraImage::IsShorterThanWritten(const struct stat& file) const
{
    return m_writtenEnd > 0 && static_cast<sts_uint64_t>(file.st_size) < IMAGE_DATA_OFFSET + m_writtenEnd;
}

void VelmoraImage::NoteWhetherCutShort()
{
    // A later write past the cut would fill the file up again, with zeros where data was: the
    // cut is seen before each write, and the close fails.
    struct stat file;
    if (m_writtenEnd == 0 || m_cutShort || m_directoryFd == -1 || fstat(m_fd, &file) != 0) {
        return;
    }
    if (IsShorterThanWritten(file)) {
        LOGGER_ERR("Image file <%s> was cut to %lld bytes under its writer, which had written %llu bytes of data",
                   m_path.c_str(), static_cast<long long>(file.st_size), static_cast<unsigned long long>(m_writtenEnd));
        m_cutShort = true;
    }
}

void VelmoraImage::SetExpectedHeader(const void* header, size_t size)
{
    m_expectedHeader.assign(static_cast<const char*>(header), size);
    m_sawHeader = true;
}

bool VelmoraImage::ReadHeaderNow(std::string& header) const
{
    // The open descriptor may use direct I/O, which needs aligned transfers: the same file is
    // read through a plain descriptor of its own.
    std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    int fd = m_fd >= 0 ? ::open(self.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        LOGGER_ERR("Cannot open image <%s> to read its header, errno %d", m_basename.c_str(), errno);
        return false;
    }
    header.assign(IMAGE_HEADER_SIZE, '\0');
    ssize_t got = ost_common::PreadWhole(fd, &header[0], header.size(), 0);
    int error = errno;
    close(fd);
    if (got < 0) {
        LOGGER_ERR("The header of image <%s> cannot be read, errno %d", m_basename.c_str(), error);
        return false;
    }
    header.resize(static_cast<size_t>(got));
    return true;
}

void VelmoraImage::MatchHeaderToFileName()
{
    sts_image_def_v10_t& header = im_info.idef.rawDef;
    const std::string& baseName = im_info.idef.basename;
    const std::string& date = im_info.idef.date;
    if (baseName.empty() || baseName.size() >= sizeof(header.image_name) || date.size() >= sizeof(header.image_date)) {
        return;
    }
    std::string storedName(header.image_name, strnlen(header.image_name, sizeof(header.image_name)));
    std::string storedDate(header.image_date, strnlen(header.image_date, sizeof(header.image_date)));
    if (storedName == baseName && storedDate == date) {
        return;
    }
    LOGGER_WARN("Image file <%s> holds the definition of image <%s> date <%s>: it is given under its file name",
                m_path.c_str(), storedName.c_str(), storedDate.c_str());
    std::memset(header.image_name, 0, sizeof(header.image_name));
    std::memcpy(header.image_name, baseName.data(), baseName.size());
    // The date is a text at the start of its field; the host's bytes behind its end stay.
    std::memcpy(header.image_date, date.c_str(), date.size() + 1);
}

bool VelmoraImage::UpdateInfo()
{
    if (m_fd == -1) {
        return m_examined;
    }
    struct stat st;
    if (fstat(m_fd, &st) != 0) {
        LOGGER_ERR("Failed to examine image file <%s>, error <%d>", m_path.c_str(), errno);
        ForgetRecord();
        return false;
    }
    LOGGER_DBG(" st_size %ld.", static_cast<long>(st.st_size));
    sts_uint64_t fileSize = static_cast<sts_uint64_t>(st.st_size);
    if (fileSize < IMAGE_DATA_OFFSET) {
        LOGGER_WARN("New Create file,size is %ld.", static_cast<long>(st.st_size));
        // No data (made so, or cut since an earlier look): never the size of before.
        im_info.idef.size = 0;
        // An image without data still has its header: the host gets its definition back.
        if (fileSize < IMAGE_HEADER_SIZE) {
            return ShortOfItsHeader(st);
        }
    } else {
        im_info.idef.size = fileSize - IMAGE_DATA_OFFSET;
        LOGGER_DBG("im_info.idef.size is %ld.", static_cast<long>(im_info.idef.size));
    }

    // Read through a plain descriptor: the handle's own may need aligned direct transfers.
    std::string header;
    if (!ReadHeaderNow(header) || header.size() != sizeof(im_info.idef.rawDef)) {
        // A failed read (or a file cut short since fstat) leaves the definition unknown: never
        // an empty one given as the image's.
        LOGGER_ERR("Failed to read the header of image file <%s>", m_path.c_str());
        ForgetRecord();
        return false;
    }
    std::memcpy(&im_info.idef.rawDef, header.data(), header.size());
    MatchHeaderToFileName();
    m_sawHeader = true;
    m_examined = true;
    return true;
}

bool VelmoraImage::ShortOfItsHeader(const struct stat& file)
{
    // Its writer makes the file and writes the header at once after: a file that changed a
    // moment ago, whose header this object never saw (read or wrote), is still being made, and
    // is given with its name and no definition yet, as ever. Any other is damaged: a header
    // once seen and gone is a cut (which also refreshes the time), and a time far ahead of
    // the clock would keep a damaged file "being made" for ever. Its definition is not known,
    // and none is made up.
    const time_t now = time(nullptr);
    const bool changedAMomentAgo =
        file.st_mtime <= now + CREATION_SETTLE_SECONDS && now - CREATION_SETTLE_SECONDS <= file.st_mtime;
    if (!m_sawHeader && changedAMomentAgo) {
        m_examined = true;
        return true;
    }
    LOGGER_ERR("Image file <%s> is shorter than its header (%lld bytes): the image is damaged", m_path.c_str(),
               static_cast<long long>(file.st_size));
    ForgetRecord();
    return false;
}

void VelmoraImage::ForgetRecord()
{
    // The size and definition of an earlier look are no longer the file's: never handed out.
    im_info.idef.size = 0;
    std::memset(&im_info.idef.rawDef, 0, sizeof(im_info.idef.rawDef));
    m_examined = false;
}

ImageInfo* VelmoraImage::GetInfo()
{
    return UpdateInfo() ? &im_info : nullptr;
}

bool VelmoraImage::Position(sts_uint64_t offset)
{
    if (m_position == offset) {
        return true;
    }
    sts_uint64_t target = IMAGE_DATA_OFFSET + offset;
    off_t at = ost_common::SysLseek(m_fd, target, SEEK_SET);
    if (at < 0 || static_cast<sts_uint64_t>(at) != target) {
        LOGGER_ERR("Error in lseek, errno:%d", errno);
        m_position = NO_POSITION;
        return false;
    }
    m_position = offset;
    return true;
}

sts_uint64_t VelmoraImage::write(void* buffer, sts_uint64_t length, sts_uint64_t offset, sts_uint64_t* written)
{
    if (written != nullptr) {
        *written = 0;
    }
    if (m_fd == -1) {
        LOGGER_ERR("FileDescriptor is NULL");
        return IMAGE_IO_FAILED;
    }
    if (!ImageRangeFits(offset, length)) {
        LOGGER_ERR("Write beyond the largest file offset refused for image <%s>", im_info.imageName.c_str());
        return IMAGE_IO_FAILED;
    }
    if (!Position(offset)) {
        return IMAGE_IO_FAILED;
    }
    NoteWhetherCutShort();
    ssize_t result = ost_common::SysWrite(m_fd, buffer, length);
    int error = errno;
    // A failed write hands the host a count of 0, never all ones.
    sts_uint64_t moved = result < 0 ? 0 : static_cast<sts_uint64_t>(result);
    if (written != nullptr) {
        *written = moved;
    }
    m_position = offset + moved;
    if (moved > 0 && offset + moved > m_writtenEnd) {
        m_writtenEnd = offset + moved;
    }
    if (result >= 0 && moved >= length) {
        return 0;
    }
    return ClassifyFailedWrite(result, error, length);
}

sts_uint64_t VelmoraImage::ClassifyFailedWrite(ssize_t result, int error, sts_uint64_t length)
{
    // The write itself is never repeated: the passes only tell a full file system, which the
    // appliance may report a little late, from any other failure.
    ImageTiming& timing = GetImageTiming();
    int passes = m_lsu != nullptr ? timing.shortWritePasses.load() : 0;
    for (int pass = 0; pass < passes; ++pass) {
        ImageSpaceFigures info = m_lsu->RefreshSpaceFigures();
        LOGGER_DBG("LSU     used: %llu", static_cast<unsigned long long>(info.used));
        LOGGER_DBG("LSU capacity: %llu", static_cast<unsigned long long>(info.capacity));
        sts_uint64_t wanted = info.used + length;
        if (wanted > info.capacity) {
            LOGGER_ERR("LSU %s used+lengh=%llu > capacity %llu", info.name.c_str(),
                       static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(info.capacity));
            LOGGER_ERR("Out of space!");
            return STS_CODE_NO_SPACE;
        }
        ost_common::CommSleep(timing.shortWritePauseMs.load());
    }
    if (result == -1) {
        LOGGER_ERR("Error in writting image <%s>, errno <%d>", im_info.imageName.c_str(), error);
    } else {
        LOGGER_ERR("Not all bytes were written for image <%s>", im_info.imageName.c_str());
    }
    return IMAGE_IO_FAILED;
}

sts_uint64_t VelmoraImage::read(void* buffer, sts_uint64_t length, sts_uint64_t offset)
{
    if (m_fd == -1) {
        LOGGER_ERR("FileDescriptor is NULL");
        return IMAGE_IO_FAILED;
    }
    if (!ImageRangeFits(offset, length)) {
        LOGGER_ERR("Read beyond the largest file offset refused for image <%s>", im_info.imageName.c_str());
        return IMAGE_IO_FAILED;
    }
    if (!Position(offset)) {
        return IMAGE_IO_FAILED;
    }
    ssize_t result = ost_common::SysRead(m_fd, buffer, length);
    if (result < 0) {
        LOGGER_ERR("Error in read: errno:%d", errno);
        m_position = offset;
        return IMAGE_IO_FAILED;
    }
    m_position = offset + static_cast<sts_uint64_t>(result);
    return static_cast<sts_uint64_t>(result);
}

int VelmoraImage::remove()
{
    return 0;
}

bool VelmoraImage::MetaRangeFits(sts_uint64_t offset, sts_uint64_t length)
{
    return offset <= IMAGE_META_CAPACITY && length <= IMAGE_META_CAPACITY - offset;
}

sts_uint64_t VelmoraImage::WriteMeta(const void* buffer, sts_uint64_t length, sts_uint64_t offset,
                                     sts_uint64_t* written)
{
    if (written != nullptr) {
        *written = 0;
    }
    if (m_fd == -1) {
        LOGGER_ERR("FileDescriptor is NULL");
        return IMAGE_IO_FAILED;
    }
    if (!MetaRangeFits(offset, length)) {
        LOGGER_ERR("Metadata beyond the header area refused for image <%s>", im_info.imageName.c_str());
        return IMAGE_IO_FAILED;
    }
    // pwrite leaves the file where the data transfers left it.
    ssize_t result = pwrite(m_fd, buffer, length, static_cast<off_t>(IMAGE_HEADER_SIZE + offset));
    int error = errno;
    sts_uint64_t moved = result < 0 ? 0 : static_cast<sts_uint64_t>(result);
    if (written != nullptr) {
        *written = moved;
    }
    if (result >= 0 && moved >= length) {
        return 0;
    }
    return ClassifyFailedWrite(result, error, length);
}

sts_uint64_t VelmoraImage::ReadMeta(void* buffer, sts_uint64_t length, sts_uint64_t offset)
{
    if (m_fd == -1) {
        LOGGER_ERR("FileDescriptor is NULL");
        return IMAGE_IO_FAILED;
    }
    if (!MetaRangeFits(offset, length)) {
        LOGGER_ERR("Metadata beyond the header area refused for image <%s>", im_info.imageName.c_str());
        return IMAGE_IO_FAILED;
    }
    ssize_t result = pread(m_fd, buffer, length, static_cast<off_t>(IMAGE_HEADER_SIZE + offset));
    if (result < 0) {
        LOGGER_ERR("Error in read: errno:%d", errno);
        return IMAGE_IO_FAILED;
    }
    return static_cast<sts_uint64_t>(result);
}

void VelmoraImage::FillImageInfo(const stsp_lsu_v7_t* lsu, const ImageInfo* info, sts_image_info_v10_t* out)
{
    (void)memset_s(out, sizeof(*out), 0, sizeof(*out));
    if (info == nullptr) {
        return;
    }
    out->version = 11;
    std::memcpy(&out->image_def, &info->idef.rawDef, sizeof(out->image_def));
    if (lsu != nullptr) {
        std::memcpy(out->lsu_name, lsu->lsu_name, sizeof(out->lsu_name));
    }
    out->image_size = info->idef.size;
    out->block_size = STS_BLOCK_SIZE;
    out->host_word_12040 = 4;
}

#include "common/File.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "common/Log.h"
#include "common/LogConstants.h"
#include "common/Utils.h"
#include "fenlock.h"

namespace {
const mp_string FILE_PATH_SEPARATOR = "/";

std::string ErrorText(int err)
{
    return Utils::GetErrorText(err);
}

// The name used in ReadFile's records: the text behind the last "/", or the whole path.
std::string RecordName(const std::string& path)
{
    std::string::size_type pos = path.rfind(FILE_PATH_SEPARATOR);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}
}  // namespace

mp_bool File::CloseFileHandle(FILE* file)
{
    if (fclose(file) != 0) {
        int err = errno;
        LOGGER_ERR("Call fclose failed, errno[%d]:%s.", err, ErrorText(err).c_str());
        return -1;
    }
    return 0;
}

int File::FileExist(const mp_string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return S_ISDIR(info.st_mode) ? 0 : 1;
}

int32_t File::CreateFile(const mp_string& path, mp_string mode)
{
    if (path.empty() || FileExist(path) == 1) {
        return 0;
    }
    FILE* file = fopen(path.c_str(), mode.c_str());
    if (file == nullptr) {
        int err = errno;
        LOGGER_ERR("Open file %s failed, errno[%d]:%s.", path.c_str(), err, ErrorText(err).c_str());
        return -1;
    }
    return CloseFileHandle(file) == 0 ? 0 : -1;
}

int32_t File::ReadFile(mp_string path, std::vector<std::string>& lines)
{
    const std::string name = RecordName(path);
    if (FileExist(path) != 1) {
        LOGGER_WARN("Can't find file %s.", name.c_str());
        return -1;
    }
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        int err = errno;
        LOGGER_ERR("Open file %s failed, errno[%d]:%s.", name.c_str(), err, ErrorText(err).c_str());
        return -1;
    }
    if (fseek(file, 0, SEEK_END) != 0) {
        int err = errno;
        LOGGER_ERR("Call fseek %s failed, errno[%d]:%s.", name.c_str(), err, ErrorText(err).c_str());
        (void)CloseFileHandle(file);
        return -1;
    }
    long size = ftell(file);
    if (size < 0 || size > MAX_READ_SIZE) {
        // A size that does not fit the reader's buffer (or a stream without one) is refused
        // rather than read partially.
        LOGGER_ERR("File %s is too large to read, size %ld.", name.c_str(), size);
        (void)CloseFileHandle(file);
        return -1;
    }
    if (size == 0) {
        LOGGER_INFO("File %s to be read is empty.", name.c_str());
        if (CloseFileHandle(file) != 0) {
            return -1;
        }
        lines.clear();
        return 0;
    }
    if (fseek(file, 0, SEEK_SET) != 0) {
        int err = errno;
        LOGGER_ERR("Call fseek failed, errno[%d]:%s.", err, ErrorText(err).c_str());
        (void)CloseFileHandle(file);
        return -1;
    }
    return ReadFileAfter(file, static_cast<int32_t>(size), lines);
}

int32_t File::ReadFileAfter(FILE* file, int32_t size, std::vector<std::string>& lines)
{
    if (file == nullptr) {
        return -1;
    }
    if (size < 0 || size > MAX_READ_SIZE) {
        (void)CloseFileHandle(file);
        return -1;
    }
    const size_t bufferSize = static_cast<size_t>(size) + 1;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[bufferSize]);
    if (!buffer) {
        LOGGER_ERR("New buff failed.");
        (void)CloseFileHandle(file);
        return -1;
    }
    (void)memset_s(buffer.get(), bufferSize, 0, bufferSize);
    while (fgets(buffer.get(), static_cast<int>(bufferSize), file) != nullptr) {
        std::string line(buffer.get());  // up to the first NUL byte
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(line);
        (void)memset_s(buffer.get(), bufferSize, 0, bufferSize);
    }
    return CloseFileHandle(file) == 0 ? 0 : -1;
}

int32_t File::ReadOpenFile(int fd, const mp_string& path, std::vector<std::string>& lines)
{
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MAX_READ_SIZE) {
        LOGGER_ERR("File %s is no regular file of at most %d bytes, or cannot be examined.", path.c_str(),
                   static_cast<int>(MAX_READ_SIZE));
        if (fd >= 0) {
            (void)close(fd);
        }
        return -1;
    }
    if (info.st_size == 0) {
        (void)close(fd);
        lines.clear();
        return 0;
    }
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        int err = errno;
        LOGGER_ERR("Open file %s failed, errno[%d]:%s.", path.c_str(), err, ErrorText(err).c_str());
        (void)close(fd);
        return -1;
    }
    return ReadFileAfter(file, static_cast<int32_t>(info.st_size), lines);
}

int32_t File::WriteFile(mp_string path, std::vector<std::string>& lines, std::string mode)
{
    FILE* file = fopen(path.c_str(), mode.c_str());
    if (file == nullptr) {
        int err = errno;
        LOGGER_ERR("Open file %s failed, errno[%d]:%s.", path.c_str(), err, ErrorText(err).c_str());
        return -1;
    }
    for (const std::string& line : lines) {
        (void)fprintf(file, "%s\n", line.c_str());
    }
    if (fflush(file) != 0) {
        int err = errno;
        LOGGER_ERR("Call fflush failed, errno[%d]:%s.", err, ErrorText(err).c_str());
        (void)CloseFileHandle(file);
        return -1;
    }
    return CloseFileHandle(file) == 0 ? 0 : -1;
}

mp_bool File::DeleteFile(mp_string path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        int err = errno;
        LOGGER_DBG("Get file status %s failed, errno[%d]:%s.", path.c_str(), err,
                   ErrorText(err).c_str());
        return -1;
    }
    if (S_ISDIR(info.st_mode)) {
        LOGGER_ERR("File %s is dir.", path.c_str());
        return 0;
    }
    (void)remove(path.c_str());
    return 1;
}

mp_int32 File::DelFile(const mp_string& path)
{
    if (path.empty() || FileExist(path) != 1) {
        return 0;
    }
    int ret = remove(path.c_str());
    if (ret != 0) {
        LOGGER_ERR("Call remove(%s) failed, ret %d.", path.c_str(), ret);
        return -1;
    }
    return 0;
}

int32_t File::CheckDirAccess(mp_string path)
{
    if (path.empty()) {
        LOGGER_ERR("File Path is empty!");
        return -1;
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        LOGGER_ERR("Get file %s status failed!", path.c_str());
        return -1;
    }
    return 0;
}

mp_int32 File::GetlLastModifyTime(const mp_char* path, mp_time& time)
{
    if (path == nullptr) {
        LOGGER_ERR("Input File path is NULL!");
        return -1;
    }
    struct stat info;
    if (stat(path, &info) != 0) {
        LOGGER_ERR("Get file %s status failed!", path);
        return -1;
    }
    time = info.st_mtime;
    return 0;
}

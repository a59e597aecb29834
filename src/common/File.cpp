#include "common/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/Log.h"
#include "common/LogConstants.h"
#include "common/Utils.h"
#include "common/WholeIo.h"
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

int File::OpenForRead(const mp_string& path, const mp_string& name)
{
    if (FileExist(path) != 1) {
        LOGGER_WARN("Can't find file %s.", name.c_str());
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        LOGGER_ERR("Open file %s failed, errno[%d]:%s.", name.c_str(), err, ErrorText(err).c_str());
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        int err = errno;
        LOGGER_ERR("Call fstat %s failed, errno[%d]:%s.", name.c_str(), err, ErrorText(err).c_str());
        (void)close(fd);
        return -1;
    }
    if (info.st_size > MAX_READ_SIZE) {
        // Refused rather than read partially.
        LOGGER_ERR("File %s is too large to read, size %lld.", name.c_str(), static_cast<long long>(info.st_size));
        (void)close(fd);
        return -1;
    }
    if (info.st_size == 0) {
        LOGGER_INFO("File %s to be read is empty.", name.c_str());
    }
    return fd;
}

int32_t File::ReadFile(mp_string path, std::vector<std::string>& lines)
{
    const std::string name = RecordName(path);
    int fd = OpenForRead(path, name);
    return fd < 0 ? -1 : ReadLinesAndClose(fd, name, lines);
}

int32_t File::ReadText(const mp_string& path, std::string& text)
{
    const std::string name = RecordName(path);
    int fd = OpenForRead(path, name);
    return fd < 0 ? -1 : ReadAllAndClose(fd, name, text);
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
    return ReadLinesAndClose(fd, path, lines);
}

int32_t File::ReadAllAndClose(int fd, const mp_string& name, std::string& text)
{
    // Read to the end the reads report (the file may have grown since it was examined), never
    // past the limit. A failed read is a failure: what came before it is not the file.
    std::string bytes;
    constexpr size_t CHUNK = 64 * 1024;
    for (;;) {
        const size_t had = bytes.size();
        if (had > static_cast<size_t>(MAX_READ_SIZE)) {
            LOGGER_ERR("File %s is too large to read.", name.c_str());
            (void)close(fd);
            return -1;
        }
        bytes.resize(had + CHUNK);
        const ssize_t got = ost_common::PreadWhole(fd, &bytes[had], CHUNK, static_cast<off_t>(had));
        if (got < 0) {
            int err = errno;
            LOGGER_ERR("Read file %s failed, errno[%d]:%s.", name.c_str(), err, ErrorText(err).c_str());
            (void)close(fd);
            return -1;
        }
        bytes.resize(had + static_cast<size_t>(got));
        if (static_cast<size_t>(got) < CHUNK) {
            break;
        }
    }
    (void)close(fd);
    text.swap(bytes);
    return 0;
}

int32_t File::ReadLinesAndClose(int fd, const mp_string& name, std::vector<std::string>& lines)
{
    std::string text;
    if (ReadAllAndClose(fd, name, text) != 0) {
        return -1;
    }
    if (text.empty()) {
        lines.clear();
        return 0;
    }
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        const size_t stop = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(begin, stop - begin);
        line.resize(strnlen(line.c_str(), line.size()));  // up to the first NUL byte
        lines.push_back(line);
        begin = end == std::string::npos ? text.size() : end + 1;
    }
    return 0;
}

int32_t File::WriteFile(mp_string path, std::vector<std::string>& lines, std::string mode)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (mode == "w+" || mode == "w") {
        flags |= O_TRUNC;
    } else if (mode == "a+" || mode == "a") {
        flags |= O_APPEND;
    } else {
        LOGGER_ERR("Unknown mode %s for file %s.", mode.c_str(), path.c_str());
        return -1;
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        int err = errno;
        LOGGER_ERR("Open file %s failed, errno[%d]:%s.", path.c_str(), err, ErrorText(err).c_str());
        return -1;
    }
    // With O_APPEND every write lands at the end of the file (Linux), whatever offset is given.
    if (!ost_common::PwriteWhole(fd, text.data(), text.size(), 0) || fsync(fd) != 0) {
        int err = errno;
        LOGGER_ERR("Write file %s failed, errno[%d]:%s.", path.c_str(), err, ErrorText(err).c_str());
        (void)close(fd);
        return -1;
    }
    if (close(fd) != 0) {
        int err = errno;
        LOGGER_ERR("Call close failed, errno[%d]:%s.", err, ErrorText(err).c_str());
        return -1;
    }
    return 0;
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

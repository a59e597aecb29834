/*
 * Stateless helpers that work only on their arguments and on errno. The current-user lookup
 * allocates a buffer of the size sysconf suggests and frees it on every path. ChmodFile checks the
 * path with lstat before changing its mode.
 */
#include "common/Utils.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/LogConstants.h"
#include "common/ProductConstants.h"
#include "common/Log.h"
#include "fenlock.h"

mp_void Utils::StrSplit(std::vector<std::string>& out, const std::string& text, char separator)
{
    std::string::size_type start = 0;
    for (;;) {
        // Example: "a,,b" with ',' appends "a", "", "b", and "a," appends "a" and "".
        std::string::size_type pos = text.find(separator, start);
        if (pos == std::string::npos) {
            out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

mp_int32 Utils::CheckCmdDelimiter(std::string& command)
{
    // Each delimiter is searched as a substring of the whole command, so quoting does not hide it.
    const std::string* delimiters[] = {&DELIMITER_SEMICOLON, &DELIMITER_PIPE, &DELIMITER_AMPERSAND,
                                       &DELIMITER_LESS, &DELIMITER_GREATER, &DELIMITER_BACKQUOTE,
                                       &DELIMITER_EXCLAMATION, &DELIMITER_DOLLAR};
    for (const std::string* delimiter : delimiters) {
        if (command.find(*delimiter) != std::string::npos) {
            return -1;
        }
    }
    return 0;
}

std::string Utils::BaseFileName(const std::string& path)
{
    // Example: "dir\\f.txt" gives "f.txt", and "name" with no separator gives "".
    std::string::size_type pos = path.find_last_of("/\\");
    if (pos == std::string::npos) {
        return "";
    }
    return path.substr(pos + 1);
}

int Utils::GetOSError()
{
    return errno;
}

std::string Utils::GetErrorText(int err)
{
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(err, buffer, sizeof(buffer));
    return text != nullptr ? std::string(text) : std::string();
}

mp_int32 Utils::GetCurrentUserName(std::string& name, mp_ulong& err)
{
    return GetCurrentUserNameOther(name, err);
}

mp_int32 Utils::GetCurrentUserNameOther(mp_string& name, mp_ulong& err)
{
    // sysconf returns -1 when the limit is indeterminate; 1024 bytes is then used instead.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) {
        size = 1024;
    }
    char* buffer = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (buffer == nullptr) {
        err = static_cast<mp_ulong>(errno);
        return -1;
    }
    int ret = memset_s(buffer, static_cast<size_t>(size), 0, static_cast<size_t>(size));
    if (ret != 0) {
        LOGGER_ERR("Call memset_s failed, iRet %d.", ret);
        err = static_cast<mp_ulong>(errno);
        free(buffer);
        return -1;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    // errno is cleared first so that, when no entry is found, err reports only a reason set by
    // this lookup; err can then be 0.
    errno = 0;
    ret = getpwuid_r(getuid(), &entry, buffer, static_cast<size_t>(size), &found);
    if (ret == 0 && found != nullptr) {
        name = found->pw_name;
        free(buffer);
        return 0;
    }
    // getpwuid_r returns its error; with no entry it leaves the reason (if any) in errno.
    err = static_cast<mp_ulong>(ret != 0 ? ret : errno);
    free(buffer);
    return -1;
}

mp_int32 Utils::ChmodFile(mp_string path, mp_uint32 mode)
{
    struct stat info;
    // lstat describes the link itself rather than its target, which lets a symbolic link be
    // recognised and refused.
    if (lstat(path.c_str(), &info) != 0) {
        return -1;
    }
    if (S_ISLNK(info.st_mode)) {
        return -1;
    }
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

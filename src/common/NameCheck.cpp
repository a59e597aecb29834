/*
 * Checks host addresses, absolute paths and NFS sources against fixed character and length limits.
 * IsSafeNfsSource splits its text at the first ":/" and passes the address to IsSafeAddress and
 * the path to IsSafeAbsolutePath, which checks each path component with IsSafeName.
 */
#include "common/NameCheck.h"

#include <cctype>

#include "common/Common.h"

namespace ost_common {

namespace {
const size_t MAX_ADDRESS_LENGTH = 255;
const size_t MAX_PATH_LENGTH = 4095;
}  // namespace

bool IsSafeAddress(const mp_string& address)
{
    // A leading '-' is refused so the value cannot be read as a command-line option.
    if (address.empty() || address.size() > MAX_ADDRESS_LENGTH || address[0] == '-') {
        return false;
    }
    bool hasAlnum = false;
    // Each byte is taken as unsigned char because isalnum needs a non-negative value for bytes
    // above 127.
    for (unsigned char c : address) {
        if (isalnum(c)) {
            hasAlnum = true;
        } else if (c != '.' && c != '-' && c != ':' && c != '[' && c != ']') {
            return false;
        }
    }
    return hasAlnum;  // "." and ".." are no address (and would be a path step)
}

bool IsSafeAbsolutePath(const mp_string& path)
{
    if (path.empty() || path[0] != '/' || path.size() > MAX_PATH_LENGTH) {
        return false;
    }
    size_t components = 0;
    size_t start = 1;
    // Empty pieces are skipped: "/a//b/" gives the components "a" and "b", and the final slash
    // moves start past the end, which ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == mp_string::npos) {
            end = path.size();
        }
        if (end > start) {
            if (!IsSafeName(path.substr(start, end - start))) {
                return false;
            }
            ++components;
        }
        start = end + 1;
    }
    return components > 0;
}

bool IsSafeNfsSource(const mp_string& source)
{
    // The address holds no "/", so the first ":/" ends it.
    size_t split = source.find(":/");
    if (split == mp_string::npos) {
        return false;
    }
    // split + 1 keeps the "/", so the path stays absolute: "[::1]:/x" splits at index 5 into
    // "[::1]" and "/x".
    return IsSafeAddress(source.substr(0, split)) && IsSafeAbsolutePath(source.substr(split + 1));
}

}  // namespace ost_common

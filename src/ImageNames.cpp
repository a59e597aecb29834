/*
 * Checks names and ids from the host before they are used. FieldText accepts a fixed field only if
 * it holds a terminator, and the names must pass the shared name check. A backup id may hold only
 * ASCII letters, digits, "_", "." and "-".
 */
#include "ImageNames.h"

#include <cstring>

#include "Common.h"

namespace {

bool FieldText(const char* field, size_t size, std::string& out)
{
    // The terminator is searched only within the field, so an unterminated field is refused rather
    // than read beyond.
    const void* end = std::memchr(field, '\0', size);
    if (end == nullptr) {
        return false;
    }
    out.assign(field, static_cast<const char*>(end) - field);
    return true;
}

}  // namespace

bool ImageNamesFromHost(const sts_image_def_v10_t& idef, std::string& baseName, std::string& date)
{
    // The && short-circuits: when the name field fails, `date` is left untouched.
    return FieldText(idef.image_name, sizeof(idef.image_name), baseName) &&
           FieldText(idef.image_date, sizeof(idef.image_date), date);
}

bool IsSafeImageName(const std::string& name)
{
    return ost_common::IsSafeName(name);
}

bool IsSafeBackupId(const std::string& id)
{
    // For example, "a/b" fails at the '/'.
    if (id.empty()) {
        return false;
    }
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

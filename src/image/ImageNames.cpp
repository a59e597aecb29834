/*
 * Takes an image's base name and date out of the host's fixed-size fields and checks them before
 * any use: a text counts only when terminated inside its field, each name must pass the common
 * safe-name check without a colon, and the pair must fit one directory entry once joined. Listed
 * file names are split back the same way, and backup IDs are checked character by character.
 */
#include "image/ImageNames.h"

#include <climits>
#include <cstring>

#include "common/Common.h"
#include "common/ProductConstants.h"
#include "image/ImageDefinition.h"

namespace {

// memchr searches only the field, so an unterminated field is refused, never read past its end.
bool FieldText(const char* field, size_t size, std::string& out)
{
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
    return FieldText(idef.image_name, sizeof(idef.image_name), baseName) &&
           FieldText(idef.image_date, sizeof(idef.image_date), date);
}

bool IsSafeImageName(const std::string& name)
{
    return ost_common::IsSafeName(name) && name.find(':') == std::string::npos;
}

bool AreSafeImageNames(const std::string& baseName, const std::string& date)
{
    const size_t longestFileName = NAME_MAX;
    return IsSafeImageName(baseName) && IsSafeImageName(date) &&
           baseName.size() + 1 + date.size() + IMAGE_FILE_SUFFIX.size() <= longestFileName;
}

bool IsSafeBackupId(const std::string& id)
{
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

bool SplitImageFileName(const std::string& fileName, std::string& baseName, std::string& date)
{
    size_t suffix = fileName.rfind(IMAGE_FILE_SUFFIX);
    if (suffix == std::string::npos) {
        return false;
    }
    // The base name ends at the first colon; no colon (npos) or a colon only at the suffix means
    // no date, so the name is refused.
    size_t colon = fileName.find(':');
    if (colon >= suffix) {
        return false;  // no date: not a name this system makes
    }
    baseName = fileName.substr(0, colon);
    date = fileName.substr(colon + 1, suffix - colon - 1);
    return true;
}

std::string HostImageName(const sts_image_def_v10_t* idef)
{
    // strnlen stops at the field's end, so an unterminated name is cut there.
    return std::string(idef->image_name, strnlen(idef->image_name, sizeof(idef->image_name)));
}

bool CheckedImageNames(const sts_image_def_v10_t* idef, ImageDefinition& definition)
{
    std::string baseName;
    std::string date;
    // Nothing is stored unless both texts are read and accepted.
    if (!ImageNamesFromHost(*idef, baseName, date) || !AreSafeImageNames(baseName, date)) {
        return false;
    }
    definition.basename = baseName;
    definition.date = date;
    return true;
}

/*
 * Appends an image the host deleted to the LSU's pending-deletion list under the list's file lock.
 * The image names and both parts of the file name are checked before the path is built, and any
 * failure is logged instead of returned.
 */
#include "PendingDeletes.h"

#include <vector>

#include "Common.h"
#include "File.h"
#include "ImageNames.h"
#include "Log.h"
#include "ProductConstants.h"
#include "SessionFile.h"
#include "StorageServer.h"

void AddDeleteImage(const std::string& serverHost, const std::string& lsuName, const sts_image_def_v10_t* idef)
{
    ImageDefinition names;
    // The image names are checked before they are written as a line of the list.
    if (!CheckedImageNames(idef, names)) {
        LOGGER_ERR("Refused image name for the pending deletion list of LSU %s", lsuName.c_str());
        return;
    }
    // The host and LSU names become part of a file path, so both must pass the name check first.
    if (!ost_common::IsSafeName(serverHost) || !ost_common::IsSafeName(lsuName)) {
        LOGGER_ERR("Refused pending deletion list name for server %s, LSU %s", serverHost.c_str(), lsuName.c_str());
        return;
    }
    std::vector<std::string> lines{names.basename + " " + names.date};
    LOGGER_INFO("Enter to AddDeleteImage, %s", lines[0].c_str());
    std::string path = CONF_DIR + "delete_" + serverHost + "_" + lsuName;
    // The list's lock (any process) keeps the append out of a mount's read-and-remove.
    SessionFileLock listLock(path, true);
    // When the lock is not held, the append is skipped and reported with the same log line as a
    // failed write.
    if (!listLock.Held() || File::WriteFile(path, lines, "a+") == -1) {
        LOGGER_ERR("Write file %s Failed!", path.c_str());
    }
}

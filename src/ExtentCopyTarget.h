// The target image of an extent copy: where the appliance's copy lands and how it becomes the
// target.
//
// The copy never lands on the target's name. It goes to a staging file of the call's own in the
// target's directory, ".extent-copy-<16 hex digits of the target's file name>-<16 random hex
// digits>" (no image name: the LSU never lists it). Once the appliance reports the copy done,
// the target's reserved region (bytes 0 to 262143: its definition and its metadata) is written
// over the staged file's, which came from the source, and the staged file is renamed over the
// target's file through the directory's descriptor; the target's handle then moves onto it. A
// call killed at any point leaves the target as it was, and at most its staging file, which
// the next extent copy to the same target removes before it starts its own; a copy task of a
// killed call that still runs writes only to its own staging name.
//
// The region kept is the one of the target's open file when its definition names the target
// (the host's image name and date); otherwise (no whole header, or a header of another image)
// the host's definition of the target and an empty metadata area.
//
// Used by one call on its thread; two extent copies to one target image at once are not
// supported (the later removes the earlier's staging file).
#ifndef VELMORA_EXTENT_COPY_TARGET_H
#define VELMORA_EXTENT_COPY_TARGET_H

#include <string>

#include "sts_types.h"

class VelmoraImage;

class ExtentCopyTarget {
public:
    ExtentCopyTarget() = default;
    ~ExtentCopyTarget();
    ExtentCopyTarget(const ExtentCopyTarget&) = delete;
    ExtentCopyTarget& operator=(const ExtentCopyTarget&) = delete;

    // Reads what the target keeps and opens its directory: false (ERR record) when the target
    // is no image file of this system or its directory or file cannot be read.
    bool Prepare(stsp_image_handle_t target);
    // The staging file's path inside the file system ("/" + its name), for the copy task.
    std::string StagingPath() const { return "/" + m_stagingName; }
    // Removes the staging files that earlier calls left for the same target.
    void RemoveLeftovers() const;
    // Puts the kept region into the staged copy, renames it over the target and moves the
    // target's handle onto it. False (ERR record) when a step fails: before the rename the
    // target's file is the old one and the staging file is removed; after it the handle stays
    // on the old file (the caller removes the target of a failed copy).
    bool Install();
    // Removes this call's staging file (after a failed copy).
    void Discard() const;

private:
    VelmoraImage* m_image = nullptr;
    int m_directory = -1;
    std::string m_directoryPath;  // for records
    std::string m_fileName;
    std::string m_stagingPrefix;  // of every staging file of this target
    std::string m_stagingName;
    std::string m_region;         // IMAGE_DATA_OFFSET bytes
};

#endif  // VELMORA_EXTENT_COPY_TARGET_H

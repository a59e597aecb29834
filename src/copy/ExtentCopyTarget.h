// The target image of an extent copy: where the appliance's copy lands and how it becomes the
// target.
//
// The copy never lands on the target's name. It goes to a staging file of the call's own in the
// target's directory, ".extent-copy-<16 hex digits of the target's file name>-<16 random hex
// digits>" (no image name: the LSU never lists it). Once the appliance reports the copy done,
// the target's reserved region (bytes 0 to 262143: its definition and its metadata) is written
// over the staged file's, which came from the source, and the staged file is renamed over the
// target's file through the directory's descriptor; the target's handle then moves onto it. A
// call killed at any point leaves the target as it was, and at most its staging file; a copy
// task of a killed call that still runs writes only to its own staging name, never into what
// a later call installs (the names differ).
//
// A call that did not see its task end (the start's reply or the status queries were lost)
// cannot ask for that task: its id may be unknown and the appliance lists no tasks. So before
// it fails, it watches what the task writes (CopyTaskWrites.h): the entries of the target's
// directory whose names contain its staging name (the staging file, and a temporary name the
// appliance derives from it), and removes them once they settled. A directory that cannot be
// listed for a whole quiet time leaves them to the next copy or the image's deletion.
//
// A later call removes the staging files of earlier calls of the same target only when they did
// not change while it copied (noted before its task starts, looked at again once it ended):
// one that changed may belong to a call that still watches it, and is left to that call.
//
// The region kept is the one of the target's open file when its definition names the target
// (the host's image name and date); otherwise (no whole header, or a header of another image)
// the host's definition of the target and an empty metadata area.
//
// Used by one call on its thread; two extent copies to one target image at once are not
// supported (the later may remove the earlier's staging file once the earlier's task ended).
#ifndef VELMORA_EXTENT_COPY_TARGET_H
#define VELMORA_EXTENT_COPY_TARGET_H

#include <sys/stat.h>

#include <map>
#include <string>

#include "ost/sts_types.h"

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
    // Notes the staging files of other calls of the same target as they are now (before the
    // task starts) ...
    void NoteLeftovers();
    // ... and removes those that are still the same (after the task ended): a file that changed
    // or was replaced meanwhile stays (INFO record).
    void RemoveUnchangedLeftovers();
    // Puts the kept region into the staged copy, renames it over the target (then syncs the
    // directory) and moves the target's handle onto it. The staged copy must be a regular file
    // with no other name whose data is `sourceDataSize` bytes long (others write to the share):
    // anything else there is discarded by its name, nothing written through it. The target's
    // name must still hold the file the handle has open: a target deleted or replaced meanwhile
    // is not brought back. False (ERR record) when a check or step fails: before the rename the
    // target's file is the old one and the staging name is removed; after it the handle stays
    // on the old file (the caller removes the target of a failed copy).
    bool Install(sts_uint64_t sourceDataSize);
    // Removes this call's staging file (after a failed copy whose task was seen to end).
    void Discard() const;
    // After a copy whose task was not seen to end: waits until nothing the task may write (the
    // names that contain the staging name) changed for the quiet time, then removes it. When
    // what it writes may stay (the watch gave up or an entry could not be removed), or may come
    // later (`sourceWithdrawn` false: a task still queued can read its source), an ERR record
    // names the staging path and what the administrator does.
    void DiscardOnceSettled(bool sourceWithdrawn) const;
    // What the target's name holds now (looked up through the directory, no link followed):
    // this copy's target (the file the handle has open, or the copy once renamed there),
    // another file or none (the target was deleted or replaced meanwhile), or unknown (not
    // prepared, or a look-up failed). A failed copy removes its target only in the first and
    // last cases.
    enum class Holder { kThisTarget, kAnotherOrNone, kUnknown };
    Holder TargetNameHolds() const;

private:
    // Removes the target's old file, under the staging name after the exchange (tried again
    // when the removal fails; WARN record when it stays).
    void RemoveReplacedFile() const;
    // True when `name` in `directory` is the file the target's handle has open and that file
    // still has a name (ERR record otherwise).
    bool TargetIsTheHandlesFile(int directory, const char* name) const;
    // Puts the staged file in the place of the target's file, only while that is still the
    // handle's file: false (ERR record) when it was deleted or replaced, or the rename fails.
    bool ReplaceTarget() const;

    VelmoraImage* m_image = nullptr;
    int m_directory = -1;
    std::string m_directoryPath;  // for records
    std::string m_fileName;
    std::string m_stagingName;
    std::string m_region;         // IMAGE_DATA_OFFSET bytes
    bool m_renamed = false;       // the copy was renamed over the target's name
    struct stat m_copy {};        // the copy's file, once renamed
    std::map<std::string, struct stat> m_leftovers;  // other calls' staging files, as noted
};

#endif  // VELMORA_EXTENT_COPY_TARGET_H

// A name of the copy's own for the source file of an appliance copy task.
//
// The appliance may queue a task before it runs it, and a task whose start reply was lost has no
// id this host knows: it cannot be asked about or deleted. So the task reads its source through
// a hard link that only this call made, ".copy-source-<16 random hex digits>" beside the source
// file (no image name: the LSU never lists it, and it is no temporary name of any copy's
// destination). Once the call stops following its task, it removes that link: a task that had
// not yet opened its source (queued) then finds none and fails on the appliance, writing
// nothing, instead of landing a whole file after its copy was reported failed. A task that was
// already reading goes on; the destination's watch (CopyTaskWrites.h) sees it.
//
// The link costs no space while it stands. A call killed before it removed its link leaves it;
// the deletion of the image removes it too (RemoveCopySourceLinksOf, image/CopyLeftovers.h), so no deleted backup's
// bytes stay behind such a link.
//
// Used by one call on its thread.
#ifndef VELMORA_COPY_SOURCE_NAME_H
#define VELMORA_COPY_SOURCE_NAME_H

#include <sys/stat.h>

#include <memory>
#include <string>

#include "ost/stsp_handles.h"

class CopySourceName {
public:
    // Links the regular file `fileName` of the directory `directory` (absolute, a mount of the
    // source's file system; no link followed on the share) under a new name of this call's.
    // When that cannot be done (a read-only snapshot mount, a file that is not there or not a
    // regular file), Name() stays `fileName`, with a WARN record: the task then reads the file
    // itself, as it may after any failure.
    CopySourceName(const std::string& directory, const std::string& fileName);
    // Removes the link (Withdraw).
    ~CopySourceName();
    CopySourceName(const CopySourceName&) = delete;
    CopySourceName& operator=(const CopySourceName&) = delete;

    // The name the task reads, in the source's directory.
    const std::string& Name() const { return m_name; }
    // True when Name() is this call's own link.
    bool Linked() const { return m_linked; }
    // Removes the link when it is still the file this call linked (its own random name holding
    // the same inode; the device is not compared, as a remount of the share may renumber it): a
    // task that did not open its source yet can no longer do so. False (ERR record) when it stays.
    bool Withdraw();

private:
    std::string m_directory;
    std::string m_name;
    bool m_linked = false;
    struct stat m_linkedFile {};
};

// The name of this call's own for the file of the open image `source`, whose task path is
// `imageFile` ("/" and the file's name), made in the directory the image was opened in; null
// when the image is no file of that name (the task then reads `imageFile`).
std::unique_ptr<CopySourceName> OwnNameOfCopySource(stsp_image_handle_t source, const std::string& imageFile);

#endif  // VELMORA_COPY_SOURCE_NAME_H

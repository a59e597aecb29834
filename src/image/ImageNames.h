// Names of images as they arrive from the host, checked where they enter: an image's base name
// and date become a file name, a line of the pending-deletion list and (through the backup ID)
// an argument of a NetBackup command on the replica.
#ifndef VELMORA_IMAGE_NAMES_H
#define VELMORA_IMAGE_NAMES_H

#include <string>

#include "ost/sts_types.h"

struct ImageDefinition;

// The image name (a text in its 1024-byte field) and the date text (in the rest of the record)
// of a host image definition: false when either is not terminated within its field.
bool ImageNamesFromHost(const sts_image_def_v10_t& idef, std::string& baseName, std::string& date);

// The image name of a host image definition, bounded by its field (for log texts only).
std::string HostImageName(const sts_image_def_v10_t* idef);

// An ImageDefinition with the base name and date of a host image definition: false when either
// is unterminated or refused by IsSafeImageName (then nothing may be made of them).
bool CheckedImageNames(const sts_image_def_v10_t* idef, ImageDefinition& definition);

// True when a base name or a date may become part of an image file name: not empty, not "." or
// "..", and without "/", ":" (which separates them in the file name), blanks, control
// characters (line ends among them), shell metacharacters or a leading "-".
bool IsSafeImageName(const std::string& name);

// True when both are safe image names and the file name they make
// ("<base name>:<date>:velmora_ost_img") fits in one directory entry (255 bytes).
bool AreSafeImageNames(const std::string& baseName, const std::string& date);

// True for a backup ID that may be recorded in the deleted-backup list: one or more of
// A-Z, a-z, 0-9, "_", "." and "-".
bool IsSafeBackupId(const std::string& id);

// Splits the name of an entry of a mount directory into base name and date: the text before
// the first ":" and the text from there to the last ":velmora_ost_img". False for a name
// without the suffix or without a ":" before it.
bool SplitImageFileName(const std::string& fileName, std::string& baseName, std::string& date);

#endif  // VELMORA_IMAGE_NAMES_H

// The pending-deletion list of an LSU: images the host deleted while their file system could not
// be reached. The LSU's next mount removes them (VelmoraLSU::DeleteInvalidImage).
#ifndef VELMORA_PENDING_DELETES_H
#define VELMORA_PENDING_DELETES_H

#include <string>

#include "sts_types.h"

// Appends "<image name> <date>" to /opt/Velmora/conf/delete_<server host>_<LSU name>, the
// deletions that the LSU's next mount carries out. Names CheckedImageNames refuses are not
// written (ERR record); a failed append is logged.
void AddDeleteImage(const std::string& serverHost, const std::string& lsuName, const sts_image_def_v10_t* idef);

#endif  // VELMORA_PENDING_DELETES_H

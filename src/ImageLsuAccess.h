// How the image entry points reach the LSU of a host LSU reference: its server, the LSU by
// name, its class and its mounted file system. Each entry point logs a failed step with its
// own text.
#ifndef VELMORA_IMAGE_LSU_ACCESS_H
#define VELMORA_IMAGE_LSU_ACCESS_H

#include <string>

#include "ImageNames.h"
#include "StorageServer.h"
#include "sts_types.h"

class LSU;
class VelmoraLSU;

enum class LsuStep { Ok, NoServer, NotFound, NotVelmora, MountFailed };

// The LSU name of a host LSU reference, bounded by its field.
std::string HostLsuName(const stsp_lsu_t* lsu);
// The image name of a host image definition, bounded by its field (for log texts only).
std::string HostImageName(const sts_image_def_v10_t* idef);

// Finds the LSU and mounts its file system. `found` is set from NotVelmora on; `velmora` only
// for MountFailed and Ok.
LsuStep ResolveImageLsu(const stsp_lsu_t* lsu, LSU** found, VelmoraLSU** velmora);

// Mounts the LSU's file system for image work: 0 when it is mounted, -1 otherwise.
int MountLsuForImages(VelmoraLSU& lsu);

// An ImageDefinition with the base name and date of a host image definition: false when either
// is unterminated or refused by IsSafeImageName (then nothing may be made of them).
bool CheckedImageNames(const sts_image_def_v10_t* idef, ImageDefinition& definition);

// Appends "<image name> <date>" to /opt/Velmora/conf/delete_<server host>_<LSU name>, the
// deletions that the LSU's next mount carries out. Names the check above refuses are not
// written (ERR record); a failed append is logged.
void AddDeleteImage(const std::string& serverHost, const std::string& lsuName, const sts_image_def_v10_t* idef);

#endif  // VELMORA_IMAGE_LSU_ACCESS_H

// How the image entry points reach the LSU of a host LSU reference: its server, the LSU by
// name, its class and its mounted file system. Each entry point logs a failed step with its
// own text.
#ifndef VELMORA_IMAGE_LSU_ACCESS_H
#define VELMORA_IMAGE_LSU_ACCESS_H

#include <string>

#include "sts_types.h"

class LSU;
class VelmoraLSU;

// Unreachable: the server could not list its LSUs (the appliance was not reached), so whether
// the LSU exists is not known.
enum class LsuStep { Ok, NoServer, Unreachable, NotFound, NotVelmora, MountFailed };

// The LSU name of a host LSU reference, bounded by its field.
std::string HostLsuName(const stsp_lsu_t* lsu);

// Finds the LSU and mounts its file system. `found` is set from NotVelmora on; `velmora` only
// for MountFailed and Ok.
LsuStep ResolveImageLsu(const stsp_lsu_t* lsu, LSU** found, VelmoraLSU** velmora);

// Finds the LSU of a host reference and mounts it for an image entry point `entry`, logging a
// failed step with the entry point's name. STS_EOK with `found` set, or the status of the failed
// step: `notFound` when the server has no such LSU, STS_EINTERNAL when the appliance was not
// reached or the LSU not mounted (whether it holds the image is not known). `step` tells which.
int LookUpMountedLsu(const char* entry, const stsp_lsu_t* lsu, const std::string& imageName, int notFound,
                     LSU** found, LsuStep* step);

// Mounts the LSU's file system for image work: 0 when it is mounted, -1 otherwise.
int MountLsuForImages(VelmoraLSU& lsu);

#endif  // VELMORA_IMAGE_LSU_ACCESS_H

// How the image entry points reach the LSU of a host LSU reference: its server, the LSU by
// name, its class and its mounted file system. Each entry point logs a failed step with its
// own text.
#ifndef VELMORA_IMAGE_LSU_ACCESS_H
#define VELMORA_IMAGE_LSU_ACCESS_H

#include <string>

#include "common/Log.h"
#include "ost/sts_types.h"

class LSU;
class VelmoraLSU;

// Unreachable: the server could not list its LSUs (the appliance was not reached), so whether
// the LSU exists is not known.
enum class LsuStep { Ok, NoServer, Unreachable, NotFound, NotVelmora, MountFailed };

// The LSU name of a host LSU reference, bounded by its field.
std::string HostLsuName(const stsp_lsu_t* lsu);

// Finds the LSU and mounts its file system. `found` is set from NotVelmora on; `velmora` only
// for MountFailed and Ok. `quiet`: the mount's failed steps are DBG records (MountLSU).
LsuStep ResolveImageLsu(const stsp_lsu_t* lsu, LSU** found, VelmoraLSU** velmora, bool quiet = false);

// What an entry point answers when a step of reaching its LSU fails. The step's ERR record
// begins with the entry point's name and the name of the status it returns.
struct LsuLookup {
    const char* entry;    // the entry point's name
    std::string subject;  // what the call is about, for the no-server record: "image file <x>", "LSU <x>"
    int notFound;         // the server has no such LSU
    int mountFailed;      // the LSU's file system could not be mounted
    const char* notFoundText = "Failed to get LSU";
    // A failed step, the mount's included, is a DBG record only (the caller reports it, when it
    // counts).
    bool quiet = false;
};

// A failed step of a look-up: an ERR record, or a DBG record when the look-up is quiet.
#define LOG_LOOK_UP_FAILURE(quiet, ...) VELMORA_LOG_AT((quiet) ? LOG_LEVEL_DBG : LOG_LEVEL_ERR, __VA_ARGS__)

// Finds the LSU of a host reference and mounts it for an image entry point, logging a failed
// step as `call` says. STS_EOK with `found` set, or the status of the failed step: `notFound`,
// `mountFailed`, or STS_EINTERNAL when there is no server, the appliance was not reached (whether
// the LSU exists is not known) or the LSU is of another class. `step` tells which.
int LookUpMountedLsu(const LsuLookup& call, const stsp_lsu_t* lsu, VelmoraLSU** found, LsuStep* step);

// Mounts the LSU's file system for image work: 0 when it is mounted, -1 otherwise. `quiet` as
// MountLSU's.
int MountLsuForImages(VelmoraLSU& lsu, bool quiet = false);

#endif  // VELMORA_IMAGE_LSU_ACCESS_H

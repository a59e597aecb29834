// Plug-in start and the process-wide objects of the entry points.
//
// stspi_init prepares the process-wide services and hands the host the API record with the
// entry table PluginEntryPoints_v11; every later call arrives through that table. The entry
// points themselves are declared in ost/stspi_entry_points.h.
#ifndef VELMORA_VELMORA_H
#define VELMORA_VELMORA_H

#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

class AsyncTaskManager;

#pragma GCC visibility push(default)
extern "C" {
// The entry table: 57 slots in the host's order, null where no entry point exists.
extern const stspi_entry_points_v11_t PluginEntryPoints_v11;

// The disk type named by the plug-in's file path: the text between
// "/usr/openv/lib/ost-plugins/libstspi" and the first "MT.so" (else ".so") behind it, or up to
// the end when neither follows. Empty when the path does not hold that directory and prefix.
std::string GetDiskType(const std::string& path);

// ORs the plug-in's capability bits into the record; bits already set stay set.
void set_server_capable(sts_server_info_v8_t* info);

// Server handles that event channels share, by storage-server name. Never emptied.
extern std::map<std::string, stsp_server_handle_s*> evc_srvs;

// Text handed to a host session's log callback. Hold g_ostLock from writing the text through
// passing it to the callback to clearing the stream again.
extern std::ostringstream g_ost;
}
#pragma GCC visibility pop

extern std::mutex g_ostLock;

// The one task manager of the process: null until stspi_init creates it; never deleted.
extern AsyncTaskManager* g_taskManager;

// Sets the server flags word to exactly the plug-in's flags, then adds the capability bits.
void set_server_prop_v11(sts_server_info_v8_t* info);

// The host session of an image handle, or null for a null handle.
const sts_session_def_t* SESSION_I(stsp_image_handle_s* handle);

#endif  // VELMORA_VELMORA_H
